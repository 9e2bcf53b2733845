#pragma once
// The command authority: the permission manifests, the command grant table
// and the global scopes that the host consults for every page command.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "context/manifests.hpp"
#include "src/support/glob.hpp"
#include "src/support/url.hpp"
#include "src/support/url_pattern.hpp"

namespace quarn_desktop::context {

// Where a grant applies: local pages, or remote pages whose full address
// matches `pattern` (compiled from `pattern_text`).
struct GrantContext {
  bool remote = false;
  std::string pattern_text;
  std::optional<support::UrlPattern> pattern;  // set when remote
};

struct CommandGrant {
  GrantContext grant_context;
  std::vector<support::LabelGlob> window_patterns;
  std::vector<support::LabelGlob> webview_patterns;
  std::optional<std::uint64_t> scope_key;
};

// Command name as the page sends it -> grants in the order built (never empty).
using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// Decoded scope entries, kept per entry type the first time a facility asks.
class ScopeStore {
 public:
  // `Entry::decode(const Json&)` returns std::optional<Entry>; entries that do
  // not decode are left out.
  template <class Entry>
  struct Decoded {
    std::vector<Entry> allow, deny;
  };

  template <class Entry>
  std::shared_ptr<const Decoded<Entry>> get(std::string_view key, const Scope& raw) {
    std::lock_guard lock(mutex_);
    auto& slot = cache_[{std::type_index(typeid(Entry)), std::string(key)}];
    if (!slot) {
      auto decoded = std::make_shared<Decoded<Entry>>();
      for (const Json& e : raw.allow)
        if (auto v = Entry::decode(e)) decoded->allow.push_back(std::move(*v));
      for (const Json& e : raw.deny)
        if (auto v = Entry::decode(e)) decoded->deny.push_back(std::move(*v));
      slot = decoded;
    }
    return std::static_pointer_cast<const Decoded<Entry>>(slot);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::type_index, std::string>, std::shared_ptr<const void>> cache_;
};

struct CommandAuthority {
  ManifestMap manifests;
  GrantTable allow_table;
  GrantTable deny_table;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by group name
  std::map<std::uint64_t, std::shared_ptr<ScopeStore>> grant_scope_store;  // one per command scope
  std::shared_ptr<ScopeStore> global_scope_store = std::make_shared<ScopeStore>();
  bool has_app_manifest = false;
};

// The permissions this application grants, as references into the manifests.
inline constexpr std::string_view kGrantedPermissions[] = {
    // The application's own commands.
    "__app-acl__:allow-activity",
    "__app-acl__:allow-agent",
    "__app-acl__:allow-close",
    "__app-acl__:allow-overlay",
    "__app-acl__:allow-vault",
    // The host's core defaults; events and tray a second time (harmless: a
    // repeated grant changes no decision).
    "core:default",
    "core:event:default",
    "core:tray:default",
    // What a frameless main window and the overlays need beyond the defaults.
    "core:window:allow-close",
    "core:window:allow-destroy",
    "core:window:allow-hide",
    "core:window:allow-minimize",
    "core:window:allow-unminimize",
    "core:window:allow-show",
    "core:window:allow-set-always-on-top",
    "core:window:allow-set-focus",
    "core:window:allow-set-skip-taskbar",
    "core:window:allow-start-dragging",
    "core:window:allow-toggle-maximize",
    "core:webview:allow-create-webview-window",
    // Only the folder picker: message and save boxes stay refused.
    "dialog:allow-open",
    "opener:default",
};

// The windows every grant is given to.
inline constexpr std::string_view kGrantedWindows[] = {"focus-timer", "main", "pin-*"};

// Builds the whole authority: manifests, the grant table for local pages and
// the two remote origins (the front-end base address and the development
// server), and the global scopes. Fails when a reference or a pattern does not
// resolve.
std::expected<CommandAuthority, std::string> build_command_authority(const support::Url& frontend_url,
                                                                     const support::Url& dev_url);

// How a page reached us: local to the application, or remote with the page's
// full address.
struct CallerOrigin {
  bool local = false;
  std::string url{};  // the page's full address when remote
  // `url` parsed, as classify_origin leaves it; saves parsing it per call.
  std::optional<support::Url> parsed_url{};
};

// The host's lookup for one call: the grants that match, empty when refused.
std::vector<const CommandGrant*> resolve_command_access(const CommandAuthority& authority, std::string_view command,
                                                        std::string_view window_label,
                                                        std::string_view webview_label, const CallerOrigin& origin);

// Whole admission of one page call: true when the command may run.
bool admit_command(const CommandAuthority& authority, std::string_view command, std::string_view window_label,
                   std::string_view webview_label, const CallerOrigin& origin);

// The error a refused call is answered with.
std::string refusal_text(std::string_view command);

// The global scope of a group or the application ("__app-acl__"); two empty
// lists when there is none.
const Scope& global_scope(const CommandAuthority& authority, std::string_view key);

// The opener's scope entry: {"url": "<glob over the whole address>"}.
struct UrlScopeEntry {
  support::LabelGlob url;
  static std::optional<UrlScopeEntry> decode(const Json& entry);
};

// True when the opener may hand `url` to the system: it matches an allowed
// entry of the `opener` global scope and no denied one.
bool opener_url_allowed(const CommandAuthority& authority, std::string_view url);

}  // namespace quarn_desktop::context
