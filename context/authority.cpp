/*
 * Turns the permission references the application grants into allow and deny tables keyed by
 * command, plus global scopes keyed by manifest name, and decides for each page call whether a
 * command may run. Expander walks nested permission sets and appends one shared group of three
 * grants to each command's row. At call time a matching deny grant refuses first. Otherwise the
 * allow row is scanned for grants whose context and window or webview label fit the caller.
 */
#include "context/authority.hpp"

namespace quarn_desktop::context {

namespace {

// Expands permission references into grant-table rows and global scopes.
class Expander {
 public:
  Expander(const ManifestMap& manifests, const std::vector<CommandGrant>& grant_group, CommandAuthority& out)
      : manifests_(manifests), group_(grant_group), out_(out) {}

  // Splits `reference` at its last colon, so "core:window:allow-close" names manifest
  // "core:window" and identifier "allow-close". A reference with no colon, as set members are
  // written, stays in `from_manifest`. Nesting depths 0 to 8 pass and a ninth level fails, which
  // also ends a set that names itself.
  std::expected<void, std::string> grant(std::string_view reference, std::string_view from_manifest,
                                         int depth = 0) {
    if (depth > 8) return std::unexpected("permission set nests too deeply at `" + std::string(reference) + "`");
    std::string_view manifest_name = from_manifest;
    std::string_view identifier = reference;
    if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
      manifest_name = reference.substr(0, colon);
      identifier = reference.substr(colon + 1);
    }
    const auto m = manifests_.find(manifest_name);
    if (m == manifests_.end())
      return std::unexpected("permission `" + std::string(reference) + "` names an unknown manifest");
    const PermissionManifest& manifest = m->second;

    const PermissionGroup* set = nullptr;
    if (identifier == "default" && manifest.default_set) set = &*manifest.default_set;
    if (const auto s = manifest.named_sets.find(std::string(identifier)); !set && s != manifest.named_sets.end())
      set = &s->second;
    // Expansion stops at the first member that fails, but rows that earlier members appended stay
    // in the tables.
    if (set) {
      for (const std::string& member : set->members)
        if (auto r = grant(member, manifest_name, depth + 1); !r) return r;
      return {};
    }
    const auto p = manifest.permissions.find(std::string(identifier));
    if (p == manifest.permissions.end())
      return std::unexpected("permission `" + std::string(reference) + "` is not defined");
    return grant_permission(manifest_name, p->second);
  }

 private:
  // A permission either lists commands or carries a scope, never both. Each of its commands gets
  // the whole grant group appended under its key: "allow-open-url" in manifest "opener" appends
  // three grants to the row "plugin:opener|open_url".
  std::expected<void, std::string> grant_permission(std::string_view manifest_name, const CommandPermission& p) {
    const bool has_commands = !p.allow_commands.empty() || !p.deny_commands.empty();
    const bool has_scope = p.scope_allow || p.scope_deny;
    if (has_scope && has_commands)
      return std::unexpected("permission `" + p.identifier + "` scopes its commands, which is not supported");
    for (const std::string& c : p.allow_commands) append(out_.allow_table, command_key(manifest_name, c));
    for (const std::string& c : p.deny_commands) append(out_.deny_table, command_key(manifest_name, c));
    // Scopes accumulate per manifest name: "opener:default" reaches "allow-default-urls", which
    // adds its four URL entries to the allow list of global_scopes["opener"].
    if (has_scope) {
      Scope& scope = out_.global_scopes[std::string(manifest_name)];
      if (p.scope_allow) scope.allow.insert(scope.allow.end(), p.scope_allow->begin(), p.scope_allow->end());
      if (p.scope_deny) scope.deny.insert(scope.deny.end(), p.scope_deny->begin(), p.scope_deny->end());
    }
    return {};
  }

  // operator[] creates the row on first use. A command granted twice gets the group appended
  // twice, which changes no decision because one matching grant is enough.
  void append(GrantTable& table, std::string key) {
    auto& row = table[std::move(key)];
    row.insert(row.end(), group_.begin(), group_.end());
  }

  const ManifestMap& manifests_;
  const std::vector<CommandGrant>& group_;
  CommandAuthority& out_;
};

// Every grant goes to the windows in kGrantedWindows and gets no webview pattern. Given a pattern,
// the grant is remote, and a pattern that does not compile fails the whole authority build;
// without a pattern it serves local pages only.
std::expected<CommandGrant, std::string> make_grant(std::optional<std::string> remote_pattern) {
  CommandGrant grant;
  for (std::string_view w : kGrantedWindows) grant.window_patterns.emplace_back(std::string(w));
  if (remote_pattern) {
    auto compiled = support::UrlPattern::compile(*remote_pattern);
    if (!compiled) return std::unexpected(compiled.error());
    grant.grant_context = GrantContext{true, std::move(*remote_pattern), std::move(*compiled)};
  }
  return grant;
}

// The caller's address, parsed once per call and only for a remote caller.
class RemoteAddress {
 public:
  explicit RemoteAddress(const CallerOrigin& origin) : origin_(origin) {}
  // Returns an address classify_origin already parsed as it is. Otherwise the text is parsed on
  // the first call only, and a failed parse is remembered as no address, so remote grants then
  // never match.
  const std::optional<support::Url>& get() {
    if (origin_.parsed_url) return origin_.parsed_url;
    if (!parsed_) {
      parsed_ = true;
      if (auto url = support::Url::parse(origin_.url)) url_ = std::move(*url);
    }
    return url_;
  }

 private:
  const CallerOrigin& origin_;
  bool parsed_ = false;
  std::optional<support::Url> url_;
};

// A remote grant needs a remote caller whose parsed address matches its pattern; a local grant
// needs a local caller. Only after that are labels checked, and a match on either a webview or a
// window pattern admits.
bool grant_matches(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label,
                   const CallerOrigin& origin, RemoteAddress& remote) {
  if (grant.grant_context.remote) {
    if (origin.local) return false;
    const auto& url = remote.get();
    if (!url || !grant.grant_context.pattern->matches(*url)) return false;
  } else if (!origin.local) {
    return false;
  }
  for (const auto& g : grant.webview_patterns)
    if (g.matches(webview_label)) return true;
  for (const auto& g : grant.window_patterns)
    if (g.matches(window_label)) return true;
  return false;
}

// Calls `keep` with each grant of `row` that matches the caller, in order,
// until it returns false.
template <class Keep>
void for_each_match(const std::vector<CommandGrant>& row, std::string_view window_label,
                    std::string_view webview_label, const CallerOrigin& origin, Keep keep) {
  // One RemoteAddress for the whole row, so the caller's address is parsed at most once however
  // many remote grants the row holds.
  RemoteAddress remote(origin);
  for (const CommandGrant& g : row)
    if (grant_matches(g, window_label, webview_label, origin, remote) && !keep(g)) return;
}

bool any_match(const std::vector<CommandGrant>& row, std::string_view window_label, std::string_view webview_label,
               const CallerOrigin& origin) {
  bool found = false;
  // The callback records the match and returns false, which stops the walk at the first matching
  // grant.
  for_each_match(row, window_label, webview_label, origin, [&](const CommandGrant&) { return !(found = true); });
  return found;
}

// The row of `command` in `table`, or nullptr.
const std::vector<CommandGrant>* find_row(const GrantTable& table, std::string_view command) {
  const auto it = table.find(command);
  return it == table.end() ? nullptr : &it->second;
}

// A matching deny grant refuses the call before the allow table is read.
bool denied(const CommandAuthority& authority, std::string_view command, std::string_view window_label,
            std::string_view webview_label, const CallerOrigin& origin) {
  // None of the references in kGrantedPermissions reaches a deny permission, so the table built
  // here stays empty and this returns at once.
  if (authority.deny_table.empty()) return false;
  const auto* row = find_row(authority.deny_table, command);
  return row && any_match(*row, window_label, webview_label, origin);
}

}  // namespace

std::expected<CommandAuthority, std::string> build_command_authority(const support::Url& frontend_url,
                                                                     const support::Url& dev_url) {
  CommandAuthority authority;
  authority.manifests = build_manifests();

  // One group of three grants: local pages, the service's origin, the
  // development server.
  std::vector<CommandGrant> group;
  for (std::optional<std::string> pattern :
       {std::optional<std::string>{}, std::optional<std::string>{frontend_url.origin() + "/*"},
        std::optional<std::string>{dev_url.origin() + "/*"}}) {
    auto grant = make_grant(std::move(pattern));
    if (!grant) return std::unexpected(grant.error());
    group.push_back(std::move(*grant));
  }

  Expander expander(authority.manifests, group, authority);
  // References are resolved with an empty starting manifest, so each one must name its manifest
  // before a colon. The first failure is returned and the partly built authority is dropped.
  for (std::string_view reference : kGrantedPermissions)
    if (auto r = expander.grant(reference, {}); !r) return std::unexpected(r.error());

  for (const auto& [key, scope] : authority.command_scopes)
    authority.grant_scope_store.emplace(key, std::make_shared<ScopeStore>());
  // build_manifests always adds the application manifest, so this is true and admit_command checks
  // every command against the tables.
  authority.has_app_manifest = authority.manifests.contains(kAppManifest);
  return authority;
}

// The pointers point into authority.allow_table and are valid only while that authority lives
// unchanged. A matching deny grant yields an empty list; otherwise every matching allow grant is
// kept in row order, duplicates included.
std::vector<const CommandGrant*> resolve_command_access(const CommandAuthority& authority, std::string_view command,
                                                        std::string_view window_label,
                                                        std::string_view webview_label, const CallerOrigin& origin) {
  std::vector<const CommandGrant*> kept;
  if (denied(authority, command, window_label, webview_label, origin)) return kept;
  if (const auto* row = find_row(authority.allow_table, command))
    for_each_match(*row, window_label, webview_label, origin, [&](const CommandGrant& g) {
      kept.push_back(&g);
      return true;
    });
  return kept;
}

bool admit_command(const CommandAuthority& authority, std::string_view command, std::string_view window_label,
                   std::string_view webview_label, const CallerOrigin& origin) {
  // Host commands always need a grant; the application's own do when it has
  // a manifest of its own, or when the page is remote.
  const bool needs_access = command.starts_with("plugin:") || authority.has_app_manifest || !origin.local;
  if (!needs_access) return true;
  if (denied(authority, command, window_label, webview_label, origin)) return false;
  const auto* row = find_row(authority.allow_table, command);
  return row && any_match(*row, window_label, webview_label, origin);
}

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

const Scope& global_scope(const CommandAuthority& authority, std::string_view key) {
  static const Scope kEmpty;
  const auto it = authority.global_scopes.find(key);
  return it == authority.global_scopes.end() ? kEmpty : it->second;
}

std::optional<UrlScopeEntry> UrlScopeEntry::decode(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return std::nullopt;
  return UrlScopeEntry{support::LabelGlob(url->get<std::string>())};
}

bool opener_url_allowed(const CommandAuthority& authority, std::string_view url) {
  constexpr std::string_view kOpener = "opener";
  // Entries are decoded on the first call and cached under their type and key, so later calls see
  // the lists as they were then. A deny match wins over any allow match, and a URL that matches
  // neither is refused.
  const auto scope = authority.global_scope_store->get<UrlScopeEntry>(kOpener, global_scope(authority, kOpener));
  for (const auto& e : scope->deny)
    if (e.url.matches(url)) return false;
  for (const auto& e : scope->allow)
    if (e.url.matches(url)) return true;
  return false;
}

}  // namespace quarn_desktop::context
