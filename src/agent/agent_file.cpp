/*
 * Reads and writes the runner settings kept in .quarn/agent.json under the user's home folder, and
 * derives the runner kind, poll interval and time limit from them. Parsing takes two steps: a SAX
 * handler builds a JSON value while refusing repeated top-level names and skipping unknown ones,
 * then read_field copies each known field into an AgentFile by its index in kFields. Loading never
 * fails: an unreadable file gives the defaults, and the token comes from the secret store when the
 * file has none. Saving stores the token in the keyring first, moves an unreadable old file aside,
 * then writes the settings without the token.
 */
#include "src/agent/agent_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "src/agent/secret_store.hpp"
#include "src/agent/unicode_text.hpp"
#include "src/support/files.hpp"
#include "src/support/json_read.hpp"
#include "src/support/os_error.hpp"
#include "src/support/text.hpp"

namespace quarn_desktop::agent {
namespace {

// The order is the array form of the file: element i of a top-level array is field i, and Field
// below must match it index for index.
constexpr std::array<std::string_view, 13> kFields = {
    "enabled", "url",         "token",    "kind",           "kinds",          "workspace", "workspaces",
    "runner",  "env",         "deskRunner", "worktree",     "intervalSeconds", "timeoutMinutes",
};
enum Field : std::size_t {
  kEnabled, kUrl, kToken, kKind, kKinds, kWorkspace, kWorkspaces,
  kRunner, kEnv, kDeskRunner, kWorktree, kInterval, kTimeout,
};

// Objects and arrays may nest this deep, the top level counting as one.
constexpr std::size_t kDepthLimit = 127;

// Exact, case-sensitive match; none for any other name.
std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i] == key) return i;
  }
  return std::nullopt;
}

// Builds the top-level value of the settings text. Members of the top-level
// object with unknown names are skipped without being built (they may nest to
// any depth); one of the known names given twice is an error; elsewhere a
// repeated name keeps its last value. A number too large for a double is
// an error where it is read, like any value a field cannot hold.
class SettingsSax {
 public:
  explicit SettingsSax(support::JsonInput& input) : input_(input) {}

  bool null() { return put(SortedJson()); }
  bool boolean(bool v) { return put(SortedJson(v)); }
  bool number_integer(std::int64_t v) { return number(SortedJson(v)); }
  bool number_unsigned(std::uint64_t v) { return number(SortedJson(v)); }
  bool number_float(double v, const std::string&) { return number(SortedJson(v)); }
  bool string(std::string& v) { return put(SortedJson(std::move(v))); }
  bool binary(SortedJson::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(SortedJson::object()); }
  bool start_array(std::size_t) { return open(SortedJson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    // Inside a skipped member no names are checked or recorded.
    if (skipping_ > 0) return true;
    // Only names directly in the top-level object are checked; nested objects take any names, and
    // a repeated one overwrites.
    if (stack_.size() == 1 && root_.is_object()) {
      if (!field_index(name)) {
        // The value after this name is dropped, scalar or container, so none of it reaches root_.
        skip_next_ = true;
        return true;
      }
      // Known names only: an unknown name given twice is skipped both times and is no error.
      if (!seen_.insert(name).second) return fail("duplicate field `" + name + "`");
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(support::without_exception_tag(e.what()));
  }

  SortedJson take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    // Keeps the first error, so a later callback cannot hide the cause.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Where the next value goes; null when it is skipped.
  SortedJson* slot() {
    // With no container open the value is the whole document.
    if (stack_.empty()) return &root_;
    SortedJson* top = stack_.back();
    if (top->is_array()) {
      top->push_back(SortedJson());
      return &top->back();
    }
    // Assigning to an existing member overwrites it, which is how a repeated nested name keeps its
    // last value.
    return &(*top)[key_];
  }

  bool number(SortedJson value) {
    // When input_ flags the number being read, it is refused only if it would be kept; inside a
    // skipped member it is ignored, so an unknown field cannot fail the load.
    if (input_.next_number() && skipping_ == 0 && !skip_next_) return fail("number out of range");
    return put(std::move(value));
  }

  bool put(SortedJson value) {
    if (skipping_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    *slot() = std::move(value);
    return true;
  }

  bool open(SortedJson container) {
    if (skipping_ > 0) {
      // skipping_ counts the containers open inside a skipped member and falls back to 0 at that
      // member's own closing bracket.
      ++skipping_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      // Skipped containers are never checked against the depth limit.
      skipping_ = 1;
      return true;
    }
    // Example: counting the top-level container as one, the 127th nested container is accepted and
    // the 128th fails.
    if (stack_.size() + 1 > kDepthLimit) return fail("recursion limit exceeded");
    SortedJson* target = slot();
    *target = std::move(container);
    stack_.push_back(target);
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // The finished container is dropped from the stack; the next value goes to its parent.
    stack_.pop_back();
    return true;
  }

  support::JsonInput& input_;
  SortedJson root_;
  std::vector<SortedJson*> stack_;
  std::set<std::string> seen_;
  std::string key_;
  std::size_t skipping_ = 0;
  bool skip_next_ = false;
  std::string error_;
};

std::string type_error(std::string_view field, std::string_view expected) {
  return "invalid type for `" + std::string(field) + "`, expected " + std::string(expected);
}

std::expected<void, std::string> read_field(std::size_t index, const SortedJson& v, AgentFile& out) {
  const std::string_view name = kFields[index];
  switch (index) {
    case kEnabled:
    case kWorktree:
      if (!v.is_boolean()) return std::unexpected(type_error(name, "a boolean"));
      (index == kEnabled ? out.enabled : out.worktree) = v.get<bool>();
      return {};
    case kUrl:
    case kToken:
    case kKind:
      if (!v.is_string()) return std::unexpected(type_error(name, "a string"));
      (index == kUrl ? out.url : index == kToken ? out.token : out.kind) = v.get<std::string>();
      return {};
    case kKinds:
      if (!v.is_array()) return std::unexpected(type_error(name, "a sequence"));
      // The whole list is replaced, not appended to the default.
      out.kinds.clear();
      for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(type_error(name, "a sequence of strings"));
        out.kinds.push_back(e.get<std::string>());
      }
      return {};
    case kWorkspace:
    case kDeskRunner: {
      auto& target = index == kWorkspace ? out.workspace : out.desk_runner;
      // Null is accepted and clears the value, which is how a saved "workspace": null reads back
      // as none.
      if (v.is_null()) {
        target.reset();
      } else if (v.is_string()) {
        target = v.get<std::string>();
      } else {
        return std::unexpected(type_error(name, "a string or null"));
      }
      return {};
    }
    case kWorkspaces:
    case kEnv: {
      if (!v.is_object()) return std::unexpected(type_error(name, "a map"));
      auto& target = index == kEnv ? out.env : out.workspaces;
      // The default map is replaced whole; a non-string value stops the read with an error.
      target.clear();
      for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) return std::unexpected(type_error(name, "a map of strings"));
        target[k] = e.get<std::string>();
      }
      return {};
    }
    case kRunner:
      // Any JSON value is taken; effective_runner_kind decides later how to read a string, an
      // array or anything else.
      out.runner = v;
      return {};
    case kInterval:
    case kTimeout:
      // Only a plain unsigned integer in range: a minus sign (even -0), a
      // fraction, an exponent or an overflow arrive as other number types.
      if (!v.is_number_unsigned()) return std::unexpected(type_error(name, "u64"));
      (index == kInterval ? out.interval_seconds : out.timeout_minutes) = v.get<std::uint64_t>();
      return {};
    default:
      // Not reached by the callers, which pass only indexes below 13.
      return std::unexpected(std::string("unknown field"));
  }
}

// mkdir -p, the last folder with `mode`. An existing folder is fine; anything
// else in the way fails with the system's text.
std::expected<void, std::string> make_folders(const std::filesystem::path& dir, mode_t mode) {
  // Builds the path one component at a time; an absolute path starts with the root folder, which
  // already exists.
  std::filesystem::path built;
  std::vector<std::filesystem::path> parts(dir.begin(), dir.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    built /= parts[i];
    // An empty component, from a trailing slash, creates nothing.
    if (parts[i].empty()) continue;
    const bool last = i + 1 == parts.size();
    // Folders above the last get 0777 before the process umask, the last gets mode, e.g. 0700 for
    // .quarn; a folder that already exists keeps its mode.
    if (::mkdir(built.c_str(), last ? mode : 0777) == 0) continue;
    int err = errno;
    struct stat st {};
    // EEXIST passes only for a folder; a file of that name fails with the system's text for
    // EEXIST.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(support::os_error_text(err));
  }
  return {};
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string default_runner_kind() { return "claude-code"; }

AgentFile default_agent_file() { return AgentFile{}; }

AgentFile clone_agent_file(const AgentFile& file) { return file; }

std::expected<std::filesystem::path, std::string> agent_home_dir() {
  // USERPROFILE is tried before HOME; the error comes only when neither is set.
  if (auto v = env_value("USERPROFILE")) return std::filesystem::path(*v);
  if (auto v = env_value("HOME")) return std::filesystem::path(*v);
  return std::unexpected(std::string("HOME is not set."));
}

std::expected<std::filesystem::path, std::string> agent_file_path() {
  auto home = agent_home_dir();
  if (!home) return std::unexpected(home.error());
  // Example: HOME /home/u gives /home/u/.quarn/agent.json.
  return *home / ".quarn" / "agent.json";
}

std::expected<AgentFile, std::string> parse_agent_file(std::string_view text) {
  // A leading UTF-8 byte order mark is refused with the parser's message for a bad first
  // character.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return std::unexpected(std::string("expected value at line 1 column 1"));
  }
  // The parser would end the text at a NUL byte, so a file padded with NULs
  // after its value would read as that value.
  support::JsonInput input(text);
  if (input.nul()) return std::unexpected(std::string("trailing characters"));
  SettingsSax sax(input);
  const auto json = input.text();
  // Strict parsing makes anything but whitespace after the value an error.
  bool ok = SortedJson::sax_parse(json.begin(), json.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  // A fixed text is used when the handler recorded none.
  if (!ok) return std::unexpected(sax.error().empty() ? std::string("malformed JSON") : sax.error());
  SortedJson root = sax.take();

  AgentFile out = default_agent_file();
  if (root.is_object()) {
    for (const auto& [key, value] : root.items()) {
      auto index = field_index(key);
      if (!index) continue;
      auto read = read_field(*index, value, out);
      if (!read) return std::unexpected(read.error());
    }
    return out;
  }
  if (root.is_array()) {
    // Up to thirteen values, each read as the field at its position; a shorter array leaves the
    // rest at their defaults, e.g. [false, "u"] sets only enabled and url.
    if (root.size() > kFields.size()) {
      return std::unexpected("invalid length " + std::to_string(root.size()) + ", expected struct AgentFile");
    }
    for (std::size_t i = 0; i < root.size(); ++i) {
      auto read = read_field(i, root[i], out);
      if (!read) return std::unexpected(read.error());
    }
    return out;
  }
  // Any other top-level value, such as a number or null, is refused.
  return std::unexpected(std::string("invalid type, expected struct AgentFile"));
}

std::string serialize_agent_file(const AgentFile& file) {
  support::Json out = support::Json::object();
  out["enabled"] = file.enabled;
  out["url"] = file.url;
  out["token"] = file.token;
  out["kind"] = file.kind;
  out["kinds"] = file.kinds;
  // A missing workspace is written as null, which read_field turns back into none.
  out["workspace"] = file.workspace ? support::Json(*file.workspace) : support::Json();
  out["workspaces"] = support::Json::object();
  for (const auto& [k, v] : file.workspaces) out["workspaces"][k] = v;
  out["runner"] = support::Json(file.runner);  // members stay in sorted order
  out["env"] = support::Json::object();
  for (const auto& [k, v] : file.env) out["env"][k] = v;
  // Left out when none, so a reload also gives none.
  if (file.desk_runner) out["deskRunner"] = *file.desk_runner;
  out["worktree"] = file.worktree;
  out["intervalSeconds"] = file.interval_seconds;
  out["timeoutMinutes"] = file.timeout_minutes;
  // Two-space indent; invalid UTF-8 in a string is replaced instead of throwing.
  return out.dump(2, ' ', false, support::Json::error_handler_t::replace);
}

AgentFile load_agent_file(SecretStore& store) {
  AgentFile file = default_agent_file();
  if (auto path = agent_file_path()) {
    // A missing, unreadable, non-UTF-8 or unparsable file gives the defaults with no error.
    if (auto text = support::read_file(*path); text && support::is_valid_utf8(*text)) {
      if (auto parsed = parse_agent_file(*text)) file = std::move(*parsed);
    }
  }
  if (file.token.empty()) {
    // The keyring is used only when the file has no token, and only when load_key succeeds and
    // holds a key.
    if (auto key = store.load_key(); key && *key) file.token = **key;
  }
  return file;
}

AgentFile load_agent_file() { return load_agent_file(*default_secret_store()); }

std::expected<void, std::string> save_agent_file(const AgentFile& file, SecretStore& store) {
  auto path = agent_file_path();
  if (!path) return std::unexpected(path.error());
  if (auto made = make_folders(path->parent_path(), 0700); !made) return made;

  // An empty token leaves the keyring as it is, so a key stored earlier is still loaded
  // afterwards.
  if (!file.token.empty()) {
    if (auto stored = store.store_key(file.token); !stored) {
      return std::unexpected("The service key could not be stored in the system keyring, so nothing was saved: " +
                             stored.error());
    }
  }

  // A file that does not read as settings would otherwise be lost to the
  // defaults plus this change; keep it beside for the user.
  struct stat st {};
  // Only a regular file is checked; if it does not parse it is renamed to agent.json.bad,
  // replacing any earlier one, before the new file is written.
  if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto text = support::read_file(*path);
    bool readable = text && support::is_valid_utf8(*text) && parse_agent_file(*text).has_value();
    if (!readable) {
      auto bad = *path;
      bad += ".bad";
      if (::rename(path->c_str(), bad.c_str()) != 0) return std::unexpected(support::last_os_error_text());
    }
  }

  AgentFile written = file;
  // The token lives only in the keyring; the file gets an empty token.
  written.token.clear();
  return support::write_file_atomic(*path, serialize_agent_file(written), 0600);
}

std::expected<void, std::string> save_agent_file(const AgentFile& file) {
  return save_agent_file(file, *default_secret_store());
}

std::string effective_runner_kind(const AgentFile& file) {
  // deskRunner, when set and non-empty, wins over runner.
  if (file.desk_runner && !file.desk_runner->empty()) return *file.desk_runner;
  if (file.runner.is_string()) {
    std::string word(first_word(file.runner.get_ref<const std::string&>()));
    return word.empty() ? "auto" : word;
  }
  if (file.runner.is_array()) {
    // An array gives its first element when that is a string, e.g. ["codex", "exec"] gives
    // "codex"; an empty array, a non-string first element or any other value type gives "auto".
    if (file.runner.empty() || !file.runner.front().is_string()) return "auto";
    return file.runner.front().get<std::string>();
  }
  return "auto";
}

std::string effective_runner_kind_lower(const AgentFile& file) {
  return support::to_lower_full(effective_runner_kind(file));
}

std::chrono::seconds poll_interval(const AgentFile& file) {
  // Example: intervalSeconds 0 or 10 gives 15 seconds; the result never exceeds kLongestWait.
  std::uint64_t s = std::max<std::uint64_t>(file.interval_seconds, 15);
  auto limit = static_cast<std::uint64_t>(kLongestWait.count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, limit)));
}

std::chrono::seconds agent_time_limit(const AgentFile& file) {
  // Example: timeoutMinutes 0 gives 1 minute; the upper limit is kLongestWait in whole minutes,
  // rounded down.
  std::uint64_t minutes = std::max<std::uint64_t>(file.timeout_minutes, 1);
  auto limit_minutes = static_cast<std::uint64_t>(kLongestWait.count() / 60);
  return std::chrono::minutes(static_cast<std::int64_t>(std::min(minutes, limit_minutes)));
}

}  // namespace quarn_desktop::agent
