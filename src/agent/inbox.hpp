#pragma once
// Reading the service's inbox answer and one queued job in it. Everything is
// read by key: a missing member and a member of another JSON type mean the
// same, and a top-level value that is not an object is an empty inbox.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/support/json_read.hpp"

namespace quarn_desktop::agent {

// InboxResponse.
// "/you/label" when it is a non-empty string.
std::optional<std::string> inbox_label(const support::Json& inbox);
// The elements of "claimed" (not an array: none), in the service's order.
std::vector<const support::Json*> inbox_claimed(const support::Json& inbox);
// A claimed element is this runner's when it is an object whose
// "claimed_by_label" is a string equal to `label`.
bool claimed_by(const support::Json& claimed, const std::optional<std::string>& label);
// The object elements of "queued" (others skipped), in the service's order.
std::vector<const support::Json*> inbox_queued(const support::Json& inbox);

// InboxJob.
std::optional<std::string> job_id(const support::Json& job);  // only a string id
std::optional<std::string> job_target_kind(const support::Json& job);
// Absent, not a string or empty: any runner may take the job.
bool job_for_any_runner(const support::Json& job);
std::string job_body(const support::Json& job);  // "" when absent
enum class LaunchForm { kNone, kObject, kOther };  // kNone: absent or null
LaunchForm job_launch_form(const support::Json& job);
const support::Json* job_launch(const support::Json& job);  // the object, when it is one
std::optional<std::string> job_workspace_hint(const support::Json& job);
// The elements of "attachments" (not an array: none).
std::vector<const support::Json*> job_attachments(const support::Json& job);

// One attachment's URL, checked like a service URL: "Attachment URL is
// missing." for an item that is not an object or has no text `url`.
std::expected<std::string, std::string> attachment_url(const support::Json& item);
// Its `name` when that is a text.
std::optional<std::string> attachment_name(const support::Json& item);

}  // namespace quarn_desktop::agent
