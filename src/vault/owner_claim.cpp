#include "src/vault/owner_claim.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "src/support/files.hpp"
#include "src/support/os_error.hpp"
#include "src/vault/path_guard.hpp"
#include "src/vault/time_stamps.hpp"

namespace quarn_desktop::vault {
namespace {

namespace fs = std::filesystem;

fs::path quarn_folder(std::string_view root) { return fs::path(std::string(root)) / ".quarn"; }

std::chrono::system_clock::time_point modified_time(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                        nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::string serialize_owner_claim(const OwnerClaim& claim) {
  support::Json j;
  j["device"] = claim.device;
  j["claimedAt"] = claim.claimed_at;
  j["heartbeatAt"] = claim.heartbeat_at;
  return j.dump(2) + "\n";
}

std::optional<OwnerClaim> parse_owner_claim(std::string_view text) {
  static constexpr std::string_view kFields[] = {"device", "claimedAt", "heartbeatAt"};
  // Other members are passed over whatever number they hold.
  auto value = support::parse_json_strict(text, support::kDefaultJsonDepthLimit, support::RepeatedKeys::Reject,
                                          support::LargeNumbers::Keep);
  if (!value) return std::nullopt;
  auto reader = support::RecordReader::open(*value, "OwnerClaim", kFields);
  if (!reader) return std::nullopt;
  OwnerClaim claim;
  std::string* out[] = {&claim.device, &claim.claimed_at, &claim.heartbeat_at};
  for (std::size_t i = 0; i < 3; ++i) {
    auto field = reader->required(i);
    if (!field) return std::nullopt;
    auto s = support::read_string(**field);
    if (!s) return std::nullopt;
    *out[i] = std::move(*s);
  }
  return claim;
}

bool claim_is_live(std::chrono::system_clock::time_point written, std::chrono::system_clock::time_point now) {
  if (written > now) return false;  // a time in the future: lapsed
  return now - written < kClaimLifetime;
}

support::Json claim_answer_json(const ClaimAnswer& answer) {
  support::Json j;
  j["allowed"] = answer.allowed;
  if (answer.held_by) j["heldBy"] = *answer.held_by;
  if (answer.since) j["since"] = *answer.since;
  return j;
}

std::expected<ClaimAnswer, std::string> run_vault_claim(std::string_view root, std::string_view device) {
  struct stat st;
  if (::stat(std::string(root).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("That folder isn't on this computer."));
  }
  auto folder = quarn_folder(root);
  {
    // Made and checked from the canonical folder: a .quarn planted as a link
    // elsewhere must not receive the claim (a link that stays inside is fine).
    std::error_code ec;
    auto base = fs::canonical(fs::path(std::string(root)), ec);
    if (ec) return std::unexpected("Cannot write to that folder: " + support::os_error_text(ec.value()));
    auto made = open_folder_inside(base, base / ".quarn", ".quarn", "Cannot write to that folder: ");
    if (!made) return std::unexpected(std::move(made.error()));
  }
  auto file = folder / "owner.json";
  if (auto text = support::read_file(file)) {
    if (auto held = parse_owner_claim(*text); held && held->device != device) {
      if (::stat(file.c_str(), &st) == 0 && claim_is_live(modified_time(st), std::chrono::system_clock::now())) {
        // Refused: nothing is written, so the holder's time is not extended.
        return ClaimAnswer{false, held->device, held->claimed_at};
      }
    }
  }
  auto now = now_iso_utc();
  // Through a temporary file and a rename: a link planted at owner.json is
  // replaced, never followed, and a cut-off write leaves the old claim whole.
  auto written = support::write_file_atomic(file, serialize_owner_claim({std::string(device), now, now}));
  if (!written) return std::unexpected("Cannot claim that folder: " + written.error());
  return ClaimAnswer{};
}

std::expected<void, std::string> run_vault_release(std::string_view root) {
  auto folder = quarn_folder(root);
  auto file = folder / "owner.json";
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return {};
  // Never delete a file that a .quarn link leads to outside the folder.
  std::error_code base_ec, own_ec;
  auto base = fs::canonical(fs::path(std::string(root)), base_ec);
  auto own = fs::canonical(folder, own_ec);
  if (base_ec || own_ec || !lies_inside(base, own)) return std::unexpected(outside_folder_message(".quarn"));
  if (::unlink(file.c_str()) != 0) {
    return std::unexpected("Cannot let that folder go: " + support::last_os_error_text());
  }
  return {};
}

}  // namespace quarn_desktop::vault
