// The vault commands: each route takes its arguments in order and calls the
// vault's body.
#include "src/lib/dispatcher.hpp"
#include "src/vault/device_label.hpp"
#include "src/vault/folder_picker.hpp"
#include "src/vault/listing.hpp"
#include "src/vault/notes.hpp"
#include "src/vault/owner_claim.hpp"
#include "src/vault/trash.hpp"
#include "src/vault/vault_state.hpp"
#include "src/vault/vault_watch.hpp"
#include "src/vault/watch_registry.hpp"

namespace quarn_desktop::lib {
namespace {

// Runs on a host task: it waits there while the dialog is open.
CommandResult vault_pick_folder(CommandArgs& args) { return vault::poll_vault_pick_folder(args.app()); }

// Vault handlers read their arguments in order and return the first error, moving its text out
// rather than copying it.
CommandResult vault_list(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto excluded = args.optional_string_list("excluded");
  if (!excluded) return std::unexpected(std::move(excluded.error()));
  // An absent "excluded" argument means nothing is excluded: an empty list is passed.
  auto listing = vault::run_vault_list(*root, excluded->value_or(std::vector<std::string>{}));
  if (!listing) return std::unexpected(std::move(listing.error()));
  // The listing is moved into vault::to_json to build the reply.
  return vault::to_json(std::move(*listing));
}

CommandResult vault_read(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = args.string("path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = vault::run_vault_read(*root, *path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The file's text is returned as a JSON string.
  return support::Json(std::move(*text));
}

CommandResult vault_write(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = args.string("path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = args.string("text");
  if (!text) return std::unexpected(std::move(text.error()));
  // A successful write replies with the string returned by run_vault_write.
  auto hash = vault::run_vault_write(*root, *path, *text);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return support::Json(std::move(*hash));
}

CommandResult vault_trash(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = args.string("path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto trashed = vault::run_vault_trash(*root, *path);
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  // A successful trash replies with JSON null.
  return support::Json(nullptr);
}

CommandResult vault_restore(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = args.string("path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto restored = vault::run_vault_restore(*root, *path);
  if (!restored) return std::unexpected(std::move(restored.error()));
  // The restore result itself is the reply.
  return support::Json(*restored);
}

CommandResult vault_claim(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto device = args.string("device");
  if (!device) return std::unexpected(std::move(device.error()));
  auto answer = vault::run_vault_claim(*root, *device);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The claim answer is turned into JSON with claim_answer_json.
  return vault::claim_answer_json(*answer);
}

CommandResult vault_release(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto released = vault::run_vault_release(*root);
  if (!released) return std::unexpected(std::move(released.error()));
  return support::Json(nullptr);
}

// Watching needs both the managed VaultState and the application itself, which is passed on to
// run_vault_watch.
CommandResult vault_watch(CommandArgs& args) {
  auto state = args.state<vault::VaultState>();
  if (!state) return std::unexpected(std::move(state.error()));
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto watched = vault::run_vault_watch(args.app(), **state, *root);
  if (!watched) return std::unexpected(std::move(watched.error()));
  return support::Json(nullptr);
}

CommandResult vault_unwatch(CommandArgs& args) {
  auto state = args.state<vault::VaultState>();
  if (!state) return std::unexpected(std::move(state.error()));
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  // Unwatching needs only the VaultState, not the application.
  auto stopped = vault::run_vault_unwatch(**state, *root);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  return support::Json(nullptr);
}

// It takes no arguments and always replies with the device label string.
CommandResult vault_device_label(CommandArgs&) { return support::Json(vault::run_vault_device_label()); }

// Reads of one folder run side by side; a change waits for the calls before
// it on that folder and holds up those after it.
constexpr Route kVaultRoutes[] = {
    {"vault_pick_folder", vault_pick_folder, true},
    {"vault_list", vault_list, false, vault_reads},
    {"vault_read", vault_read, false, vault_reads},
    {"vault_write", vault_write, false, vault_changes},
    {"vault_trash", vault_trash, false, vault_changes},
    {"vault_restore", vault_restore, false, vault_changes},
    {"vault_claim", vault_claim, false, vault_changes},
    {"vault_release", vault_release, false, vault_changes},
    {"vault_watch", vault_watch, false, vault_changes},
    {"vault_unwatch", vault_unwatch, false, vault_changes},
    {"vault_device_label", vault_device_label, false, no_lanes},
};

}  // namespace

// Exposes the table above to the dispatcher; vault_pick_folder is the only entry with its third
// field set to true, and vault_device_label is the only one with no_lanes.
std::span<const Route> vault_routes() { return kVaultRoutes; }

}  // namespace quarn_desktop::lib
