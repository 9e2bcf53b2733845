#include "src/vault/owner_claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include "src/support/files.hpp"
#include "src/support/os_error.hpp"
#include "src/vault/path_guard.hpp"
#include "src/vault/time_stamps.hpp"
#include "src/vault/unique_fd.hpp"

namespace quarn_desktop::vault {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwnerFile = "owner.json";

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
  // .quarn is opened once, from the canonical folder, and checked to lie
  // inside it (a link that stays inside is fine); the claim is then read,
  // written and renamed relative to that descriptor only, so a .quarn swapped
  // for a link meanwhile cannot receive it.
  std::error_code ec;
  auto base = fs::canonical(fs::path(std::string(root)), ec);
  if (ec) return std::unexpected("Cannot write to that folder: " + support::os_error_text(ec.value()));
  auto quarn = open_folder_inside(base, base / ".quarn", ".quarn", "Cannot write to that folder: ");
  if (!quarn) return std::unexpected(std::move(quarn.error()));

  if (auto text = support::read_file_at(quarn->get(), kOwnerFile, &st)) {
    if (auto held = parse_owner_claim(*text); held && held->device != device) {
      if (claim_is_live(modified_time(st), std::chrono::system_clock::now())) {
        // Refused: nothing is written, so the holder's time is not extended.
        return ClaimAnswer{false, held->device, held->claimed_at};
      }
    }
  }
  auto now = now_iso_utc();
  // Through a temporary file and a rename: a link planted at owner.json is
  // replaced, never followed, and a cut-off write leaves the old claim whole.
  auto written = support::write_file_atomic_at(quarn->get(), kOwnerFile, serialize_owner_claim({std::string(device), now, now}));
  if (!written) return std::unexpected("Cannot claim that folder: " + written.error());
  return ClaimAnswer{};
}

std::expected<void, std::string> run_vault_release(std::string_view root) {
  // Whether root is a folder is not tested: nothing to open is nothing to delete.
  UniqueFd root_fd(::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return {};
  UniqueFd quarn(::openat(root_fd.get(), ".quarn", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!quarn) return {};
  struct stat st;
  if (::fstatat(quarn.get(), kOwnerFile, &st, 0) != 0) return {};
  // Never delete a file in a folder that a .quarn link leads to outside the
  // vault; the check is on the descriptor that the unlink then uses.
  auto base = real_path_of_fd(root_fd.get());
  if (!base || !fd_lies_inside(quarn.get(), *base)) return std::unexpected(outside_folder_message(".quarn"));
  if (::unlinkat(quarn.get(), kOwnerFile, 0) != 0) {
    return std::unexpected("Cannot let that folder go: " + support::last_os_error_text());
  }
  return {};
}

}  // namespace quarn_desktop::vault
