#include "context/authority.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "context/context.hpp"

namespace quarn_desktop::context {
namespace {

constexpr std::string_view kFrontend = "https://app.quarn.example/";
constexpr std::string_view kDev = "http://localhost:3000/";

// The names the command dispatcher answers, in its table's order.
constexpr std::string_view kDispatcherCommands[] = {
    "activity_status",    "activity_configure", "activity_clear",     "agent_status",      "agent_configure",
    "agent_start",        "agent_stop",         "close_ui_ready",     "close_decide",      "close_behavior_get",
    "close_behavior_set", "overlay_open",       "overlay_close",      "overlay_hide",      "overlay_show",
    "overlay_set_pinned", "vault_pick_folder",  "vault_list",         "vault_read",        "vault_write",
    "vault_trash",        "vault_restore",      "vault_claim",        "vault_release",     "vault_watch",
    "vault_unwatch",      "vault_device_label"};

class AuthorityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto built = build_app_context({}, kFrontend, kDev);
    ASSERT_TRUE(built.has_value()) << built.error();
    ctx_ = new AppContext(std::move(*built));
  }
  static void TearDownTestSuite() {
    delete ctx_;
    ctx_ = nullptr;
  }
  static const CommandAuthority& authority() { return ctx_->authority; }
  static AppContext* ctx_;
};
AppContext* AuthorityTest::ctx_ = nullptr;

TEST_F(AuthorityTest, ManifestsIterateInNameOrderWithTheirPermissionsAndDefaultSets) {
  struct Expect {
    std::string_view name;
    std::size_t permissions;
    std::optional<std::size_t> default_members;
  };
  const Expect expected[] = {
      {"__app-acl__", 5, std::nullopt}, {"core", 0, 9},          {"core:app", 30, 8},
      {"core:event", 8, 4},             {"core:image", 10, 5},   {"core:menu", 44, 22},
      {"core:path", 16, 8},             {"core:resources", 2, 1}, {"core:tray", 24, 12},
      {"core:webview", 36, 4},          {"core:window", 156, 28}, {"dialog", 10, 3},
      {"global-shortcut", 10, 0},       {"opener", 7, 3}};
  ASSERT_EQ(authority().manifests.size(), std::size(expected));
  auto it = authority().manifests.begin();
  for (const Expect& e : expected) {
    SCOPED_TRACE(std::string(e.name));
    const auto& [name, manifest] = *it++;
    EXPECT_EQ(name, e.name);
    EXPECT_EQ(manifest.permissions.size(), e.permissions);
    EXPECT_TRUE(manifest.named_sets.empty());
    ASSERT_EQ(manifest.default_set.has_value(), e.default_members.has_value());
    if (manifest.default_set) {
      EXPECT_EQ(manifest.default_set->identifier, "default");
      EXPECT_EQ(manifest.default_set->members.size(), *e.default_members);
    }
    for (const auto& [id, permission] : manifest.permissions) EXPECT_EQ(id, permission.identifier);
  }
}

TEST_F(AuthorityTest, AppManifestHoldsExactlyTheDispatcherCommandsOnceEach) {
  const PermissionManifest& app = authority().manifests.at(std::string(kAppManifest));
  std::multiset<std::string> granted;
  for (const auto& [id, p] : app.permissions) {
    EXPECT_TRUE(p.deny_commands.empty()) << id;
    EXPECT_FALSE(p.scope_allow || p.scope_deny) << id;
    granted.insert(p.allow_commands.begin(), p.allow_commands.end());
  }
  const std::multiset<std::string> dispatcher(std::begin(kDispatcherCommands), std::end(kDispatcherCommands));
  EXPECT_EQ(granted, dispatcher);
  EXPECT_EQ(dispatcher.size(), 27u);
}

TEST_F(AuthorityTest, SameIdentifierInThreeManifestsIsFoundOnlyThroughItsOwn) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"__app-acl__", {"close_ui_ready", "close_decide", "close_behavior_get", "close_behavior_set"}},
      {"core:window", {"close"}},
      {"core:resources", {"close"}}};
  int found = 0;
  for (const auto& [name, manifest] : authority().manifests) {
    const auto p = manifest.permissions.find("allow-close");
    if (p == manifest.permissions.end()) continue;
    ++found;
    ASSERT_TRUE(expected.contains(name)) << name;
    EXPECT_EQ(p->second.allow_commands, expected.at(name)) << name;
  }
  EXPECT_EQ(found, 3);
}

TEST_F(AuthorityTest, HostManifestsFollowTheAllowDenyRuleWithTheirExceptions) {
  const auto& window = authority().manifests.at("core:window").permissions;
  EXPECT_EQ(window.at("allow-set-focus").allow_commands, std::vector<std::string>{"set_focus"});
  EXPECT_EQ(window.at("deny-set-focus").deny_commands, std::vector<std::string>{"set_focus"});
  EXPECT_TRUE(window.at("deny-set-focus").allow_commands.empty());

  const auto& dialog = authority().manifests.at("dialog").permissions;
  for (std::string_view id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(dialog.at(std::string(id)).allow_commands, std::vector<std::string>{"message"}) << id;
  for (std::string_view id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(dialog.at(std::string(id)).deny_commands, std::vector<std::string>{"message"}) << id;

  const auto& urls = authority().manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow_commands.empty());
  EXPECT_TRUE(urls.deny_commands.empty());
  ASSERT_TRUE(urls.scope_allow.has_value());
  EXPECT_EQ(urls.scope_allow->size(), 4u);

  EXPECT_TRUE(authority().manifests.at("global-shortcut").default_set->members.empty());
}

TEST_F(AuthorityTest, GrantTableHas134RowsAnd450UniformGrants) {
  const GrantTable& table = authority().allow_table;
  EXPECT_EQ(table.size(), 134u);
  std::size_t grants = 0, globs = 0, remote = 0, doubled = 0;
  const std::vector<std::string> windows = {"focus-timer", "main", "pin-*"};
  const std::string contexts[] = {"", "https://app.quarn.example/*", "http://localhost:3000/*"};
  for (const auto& [command, row] : table) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(row.size() == 3 || row.size() == 6);
    const bool twice = row.size() == 6;
    doubled += twice;
    EXPECT_EQ(twice, command.starts_with("plugin:event|") || command.starts_with("plugin:tray|"));
    for (std::size_t i = 0; i < row.size(); ++i) {
      const CommandGrant& g = row[i];
      ++grants;
      globs += g.window_patterns.size() + g.webview_patterns.size();
      remote += g.grant_context.remote;
      EXPECT_EQ(g.grant_context.pattern_text, contexts[i % 3]);
      EXPECT_EQ(g.grant_context.remote, i % 3 != 0);
      EXPECT_EQ(g.grant_context.pattern.has_value(), g.grant_context.remote);
      std::vector<std::string> patterns;
      for (const auto& w : g.window_patterns) patterns.push_back(w.pattern());
      EXPECT_EQ(patterns, windows);
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope_key.has_value());
    }
  }
  EXPECT_EQ(grants, 450u);
  EXPECT_EQ(doubled, 16u);
  EXPECT_EQ(globs, 1350u);
  EXPECT_EQ(remote, 300u);
  EXPECT_TRUE(authority().deny_table.empty());
  EXPECT_TRUE(authority().command_scopes.empty());
  EXPECT_TRUE(authority().grant_scope_store.empty());
  EXPECT_TRUE(authority().has_app_manifest);
}

TEST_F(AuthorityTest, GrantTableRowsAreWhatTheGrantedPermissionsGive) {
  std::map<std::string, std::vector<std::string>> rows;  // group -> commands, in key order
  for (const auto& [command, row] : authority().allow_table) {
    if (!command.starts_with("plugin:")) {
      rows[""].push_back(command);
      continue;
    }
    const auto bar = command.find('|');
    ASSERT_NE(bar, std::string::npos) << command;
    rows[command.substr(7, bar - 7)].push_back(command.substr(bar + 1));
  }
  std::vector<std::string> app(std::begin(kDispatcherCommands), std::end(kDispatcherCommands));
  std::sort(app.begin(), app.end());
  EXPECT_EQ(rows[""], app);
  const std::map<std::string, std::size_t> counts = {
      {"", 27},      {"app", 8},   {"dialog", 1},    {"event", 4},    {"image", 5},   {"menu", 22},
      {"opener", 2}, {"path", 8},  {"resources", 1}, {"tray", 12},    {"webview", 5}, {"window", 39}};
  std::map<std::string, std::size_t> actual;
  for (const auto& [group, commands] : rows) actual[group] = commands.size();
  EXPECT_EQ(actual, counts);
  EXPECT_EQ(rows["window"],
            (std::vector<std::string>{
                "activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "destroy",
                "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
                "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                "scene_identifier", "set_always_on_top", "set_focus", "set_skip_taskbar", "show", "start_dragging",
                "theme", "title", "toggle_maximize", "unminimize"}));
  EXPECT_EQ(rows["webview"], (std::vector<std::string>{"create_webview_window", "get_all_webviews",
                                                        "internal_toggle_devtools", "webview_position",
                                                        "webview_size"}));
  EXPECT_EQ(rows["dialog"], std::vector<std::string>{"open"});
  EXPECT_EQ(rows["opener"], (std::vector<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_FALSE(rows.contains("global-shortcut"));
}

// One call: command, calling window, page address, admitted? The page address
// goes through the origin rule; "remote:" forces a remote caller.
struct Call {
  std::string_view command;
  std::string_view window;
  std::string_view page;
  bool admitted;
};

TEST_F(AuthorityTest, AdmitsOnlyGrantedCommandsFromGrantedWindowsAndOrigins) {
  const std::string_view local = "https://app.quarn.example/login";
  const Call calls[] = {
      {"vault_read", "main", local, true},
      {"plugin:window|show", "main", local, true},
      {"vault_read", "focus-timer", local, true},
      {"vault_read", "pin-", local, true},
      {"vault_read", "pin-7", local, true},
      {"vault_read", "Pin-7", local, false},
      {"vault_read", "pin", local, false},
      {"vault_read", "focus-timer2", local, false},
      {"vault_read", "", local, false},
      {"overlay_close", "drift-timer", local, false},
      {"plugin:event|listen", "drift-timer", local, false},
      {"plugin:window|start_dragging", "drift-timer", "http://localhost:3000/", false},
      // Other origins, even in the main window.
      {"vault_read", "main", "https://evil.example/", false},
      {"vault_read", "main", "https://app.quarn.example.evil.example/", false},
      {"vault_read", "main", "http://app.quarn.example/", false},
      {"vault_read", "main", "https://app.quarn.example:8443/", false},
      {"vault_read", "main", "null", false},
      {"vault_read", "main", "http://localhost:3001/", false},
      {"vault_read", "main", "https://localhost:3000/", false},
      {"vault_read", "main", "http://127.0.0.1:3000/", false},
      {"vault_read", "main", "http://localhost:3000@evil.example/", false},
      {"vault_read", "main", "https://app.quarn.example@evil.example/", false},
      {"vault_read", "main", "remote:http://localhost:3000@evil.example/", false},
      {"vault_read", "main", "remote:https://app.quarn.example.evil.example/", false},
      {"plugin:event|listen", "main", "https://evil.example/", false},
      // The development server.
      {"vault_read", "main", "http://localhost:3000/", true},
      {"vault_read", "pin-2", "http://localhost:3000/notes?x=1#top", true},
      {"plugin:window|show", "main", "http://localhost:3000", true},
      // The service's origin whatever the path, query or fragment, local or not.
      {"vault_read", "main", "https://app.quarn.example/a/b/c?q=1&r=2#frag", true},
      {"vault_read", "main", "remote:https://app.quarn.example/", true},
      {"vault_read", "main", "remote:https://app.quarn.example/a/b?c=d#e", true},
      {"vault_read", "main", "remote:https://user:pw@app.quarn.example/x", true},
      {"vault_read", "main", "remote:https://app.quarn.example:443/x", true},
      {"vault_read", "main", "remote:not a url", false},
      // Names without a row, exactly as sent.
      {"vault_reed", "main", local, false},
      {"Vault_read", "main", local, false},
      {"vault_read ", "main", local, false},
      {"plugin:window|Show", "main", local, false},
      {"plugin:window|create", "main", local, false},
      {"plugin:window|set_title", "main", local, false},
      {"plugin:global-shortcut|register", "main", local, false},
      {"plugin:dialog|message", "main", local, false},
      {"plugin:dialog|save", "main", local, false},
      {"plugin:opener|open_path", "main", local, false},
      {"plugin:dialog|open", "main", local, true},
      {"plugin:opener|open_url", "pin-x", local, true},
      {"plugin:webview|create_webview_window", "main", local, true},
      // Doubled rows decide like single rows.
      {"plugin:event|listen", "main", local, true},
      {"plugin:event|emit", "pin-1", "http://localhost:3000/", true},
      {"plugin:tray|new", "focus-timer", local, true},
      {"plugin:tray|set_icon", "Main", local, false},
      {"plugin:tray|set_icon", "main", "https://evil.example/", false},
  };
  for (const Call& c : calls) {
    const CallerOrigin origin = c.page.starts_with("remote:")
                                    ? CallerOrigin{false, std::string(c.page.substr(7))}
                                    : classify_origin(ctx_->config, c.page);
    SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.window) + " at " + std::string(c.page));
    EXPECT_EQ(admit_command(authority(), c.command, c.window, c.window, origin), c.admitted);
    EXPECT_EQ(resolve_command_access(authority(), c.command, c.window, c.window, origin).empty(), !c.admitted);
  }
}

TEST_F(AuthorityTest, KeptGrantsAreThoseOfTheCallersContext) {
  struct Case {
    std::string_view command;
    CallerOrigin origin;
    std::vector<std::string> kept;  // pattern texts, "" for local
  };
  const Case cases[] = {
      {"vault_read", {true, ""}, {""}},
      {"vault_read", {false, "http://localhost:3000/x"}, {"http://localhost:3000/*"}},
      {"vault_read", {false, "https://app.quarn.example/x"}, {"https://app.quarn.example/*"}},
      {"plugin:event|listen", {true, ""}, {"", ""}},
      {"plugin:tray|new", {false, "http://localhost:3000/"}, {"http://localhost:3000/*", "http://localhost:3000/*"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> kept;
    for (const CommandGrant* g : resolve_command_access(authority(), c.command, "main", "main", c.origin))
      kept.push_back(g->grant_context.pattern_text);
    EXPECT_EQ(kept, c.kept) << c.command << " " << c.origin.url;
  }
}

TEST_F(AuthorityTest, RefusalNamesTheCommandAsSent) {
  EXPECT_EQ(refusal_text("vault_reed"), "Command vault_reed not allowed by ACL");
  EXPECT_EQ(refusal_text("plugin:window|create"), "Command plugin:window|create not allowed by ACL");
}

TEST_F(AuthorityTest, WithoutAnAppManifestLocalAppCommandsNeedNoGrant) {
  CommandAuthority open = authority();
  open.has_app_manifest = false;
  const CallerOrigin local{true, ""};
  EXPECT_TRUE(admit_command(open, "vault_reed", "drift-timer", "drift-timer", local));
  EXPECT_FALSE(admit_command(open, "vault_reed", "main", "main", {false, "http://localhost:3000/"}));
  EXPECT_FALSE(admit_command(open, "plugin:window|create", "main", "main", local));
  EXPECT_FALSE(admit_command(open, "plugin:event|listen", "drift-timer", "drift-timer", local));
}

TEST_F(AuthorityTest, ADeniedGrantRefusesBeforeTheAllowTable) {
  CommandAuthority denied = authority();
  denied.deny_table["vault_read"] = {denied.allow_table.at("vault_read").front()};  // the local grant
  const CallerOrigin local{true, ""};
  EXPECT_FALSE(admit_command(denied, "vault_read", "main", "main", local));
  EXPECT_TRUE(admit_command(denied, "vault_read", "main", "main", {false, "http://localhost:3000/"}));
  EXPECT_TRUE(admit_command(denied, "vault_write", "main", "main", local));
}

TEST_F(AuthorityTest, GlobalScopesHoldOnlyTheOpenersUrls) {
  const Scope& opener = global_scope(authority(), "opener");
  EXPECT_EQ(opener.allow, (std::vector<Json>{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                                             Json{{"url", "http://*"}}, Json{{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
  EXPECT_EQ(authority().global_scopes.size(), 1u);
  for (std::string_view key : {"dialog", "__app-acl__", ""}) {
    EXPECT_TRUE(global_scope(authority(), key).allow.empty()) << key;
    EXPECT_TRUE(global_scope(authority(), key).deny.empty()) << key;
  }
}

TEST(OpenerScope, AdmitsMailTelephoneAndWebAddressesOnly) {
  auto ctx = build_app_context({}, kFrontend, kDev);
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  const CommandAuthority& authority = ctx->authority;
  EXPECT_EQ(authority.global_scope_store->size(), 0u);
  const std::pair<std::string_view, bool> cases[] = {
      {"mailto:someone@example.com", true},
      {"mailto:", true},
      {"tel:+49301234567", true},
      {"http://example.com", true},
      {"https://example.com/a/b?c#d", true},
      {"http://", true},
      {"https:", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"/home/user/notes.md", false},
      {"", false},
      {"HTTPS://example.com", false},
      {"Mailto:someone@example.com", false},
      {"javascript:alert(1)", false},
      {" https://example.com", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(opener_url_allowed(authority, url), allowed) << url;
  // Decoded once, on first use.
  EXPECT_EQ(authority.global_scope_store->size(), 1u);
}

}  // namespace
}  // namespace quarn_desktop::context
