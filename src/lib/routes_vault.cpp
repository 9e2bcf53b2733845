// The vault commands: each route takes its arguments in order and calls the
// vault's body.
#include "src/lib/dispatcher.hpp"
#include "src/vault/device_label.hpp"
#include "src/vault/listing.hpp"
#include "src/vault/notes.hpp"

namespace quarn_desktop::lib {
namespace {

CommandResult vault_list(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto excluded = args.optional_string_list("excluded");
  if (!excluded) return std::unexpected(std::move(excluded.error()));
  auto listing = vault::run_vault_list(*root, excluded->value_or(std::vector<std::string>{}));
  if (!listing) return std::unexpected(std::move(listing.error()));
  return vault::to_json(std::move(*listing));
}

CommandResult vault_read(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = args.string("path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = vault::run_vault_read(*root, *path);
  if (!text) return std::unexpected(std::move(text.error()));
  return support::Json(std::move(*text));
}

CommandResult vault_write(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = args.string("path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = args.string("text");
  if (!text) return std::unexpected(std::move(text.error()));
  auto hash = vault::run_vault_write(*root, *path, *text);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return support::Json(std::move(*hash));
}

CommandResult vault_device_label(CommandArgs&) { return support::Json(vault::run_vault_device_label()); }

constexpr Route kVaultRoutes[] = {
    {"vault_list", vault_list},
    {"vault_read", vault_read},
    {"vault_write", vault_write},
    {"vault_device_label", vault_device_label},
};

}  // namespace

std::span<const Route> vault_routes() { return kVaultRoutes; }

}  // namespace quarn_desktop::lib
