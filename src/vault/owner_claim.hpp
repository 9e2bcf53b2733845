#pragma once
// The advisory owner claim of a vault folder, kept in `<root>/.quarn/owner.json`.
// A claim is in force while the file was last written less than 300 seconds
// ago; the times inside the file are never used for that.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/support/json_read.hpp"

namespace quarn_desktop::vault {

inline constexpr std::chrono::seconds kClaimLifetime{300};

struct OwnerClaim {
  std::string device;
  std::string claimed_at;    // "claimedAt"
  std::string heartbeat_at;  // "heartbeatAt"
};

// Two-space pretty JSON, fields in order, one line feed at the end.
std::string serialize_owner_claim(const OwnerClaim& claim);
// Strict: an object with each of the three keys once as strings (others
// skipped), or an array of exactly three strings; none for anything else.
std::optional<OwnerClaim> parse_owner_claim(std::string_view text);

// True while a claim written at `written` still holds at `now`: less than
// 300 s ago, and not in the future.
bool claim_is_live(std::chrono::system_clock::time_point written, std::chrono::system_clock::time_point now);

struct ClaimAnswer {
  bool allowed = true;
  std::optional<std::string> held_by;
  std::optional<std::string> since;
};

// {"allowed":...,"heldBy":...,"since":...}, absent keys left out.
support::Json claim_answer_json(const ClaimAnswer& answer);

// vault_claim. Errors: "That folder isn't on this computer.",
// "Cannot write to that folder: {}", "Cannot claim that folder: {}".
std::expected<ClaimAnswer, std::string> run_vault_claim(std::string_view root, std::string_view device);

// vault_release: deletes the claim whoever holds it. Error:
// "Cannot let that folder go: {}".
std::expected<void, std::string> run_vault_release(std::string_view root);

}  // namespace quarn_desktop::vault
