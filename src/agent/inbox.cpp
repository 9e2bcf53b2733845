/*
 * Reads fields out of the inbox JSON and its jobs without throwing: every accessor goes through
 * member, which gives null for a non-object or an absent key, and a missing or wrongly typed field
 * comes back as nullopt, an empty list or a default. An attachment URL also has to pass the
 * service-URL check before it is returned.
 */
#include "src/agent/inbox.hpp"

#include "src/agent/service_url.hpp"

namespace quarn_desktop::agent {
namespace {

using support::Json;

// A non-object gives nullptr instead of an exception from find.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, const char* name) {
  const Json* v = member(object, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// With objects_only, non-object elements are dropped; the returned pointers point into `object`
// and stay valid only while it lives unchanged.
std::vector<const Json*> array_elements(const Json& object, const char* name, bool objects_only) {
  std::vector<const Json*> out;
  const Json* v = member(object, name);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!objects_only || e.is_object()) out.push_back(&e);
  }
  return out;
}

}  // namespace

std::optional<std::string> inbox_label(const Json& inbox) {
  const Json* you = member(inbox, "you");
  if (you == nullptr) return std::nullopt;
  auto label = string_member(*you, "label");
  // An empty label counts as none, so claimed_by can never match an empty holder.
  if (!label || label->empty()) return std::nullopt;
  return label;
}

std::vector<const Json*> inbox_claimed(const Json& inbox) { return array_elements(inbox, "claimed", false); }

// Without a label nothing counts as ours; label "a" matches only a claimed_by_label of exactly
// "a".
bool claimed_by(const Json& claimed, const std::optional<std::string>& label) {
  if (!label) return false;
  auto holder = string_member(claimed, "claimed_by_label");
  return holder && *holder == *label;
}

std::vector<const Json*> inbox_queued(const Json& inbox) { return array_elements(inbox, "queued", true); }

std::optional<std::string> job_id(const Json& job) { return string_member(job, "id"); }

std::optional<std::string> job_target_kind(const Json& job) { return string_member(job, "target_kind"); }

// A missing, non-string or empty target_kind all mean the job is open to any runner.
bool job_for_any_runner(const Json& job) {
  auto kind = job_target_kind(job);
  return !kind || kind->empty();
}

std::string job_body(const Json& job) { return string_member(job, "body").value_or(""); }

// Tells an absent or null launch apart from one that is present but not an object.
LaunchForm job_launch_form(const Json& job) {
  const Json* v = member(job, "launch");
  if (v == nullptr || v->is_null()) return LaunchForm::kNone;
  return v->is_object() ? LaunchForm::kObject : LaunchForm::kOther;
}

const Json* job_launch(const Json& job) {
  const Json* v = member(job, "launch");
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::optional<std::string> job_workspace_hint(const Json& job) { return string_member(job, "workspace_hint"); }

std::vector<const Json*> job_attachments(const Json& job) { return array_elements(job, "attachments", false); }

std::expected<std::string, std::string> attachment_url(const Json& item) {
  auto url = string_member(item, "url");
  if (!url) return attachment_url_missing();
  // The error text from the check is passed on unchanged.
  if (auto checked = check_service_url(*url); !checked) return std::unexpected(checked.error());
  return *url;
}

std::optional<std::string> attachment_name(const Json& item) { return string_member(item, "name"); }

}  // namespace quarn_desktop::agent
