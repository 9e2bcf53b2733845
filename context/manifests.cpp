/*
 * Builds the fixed permission manifests that the command authority resolves references against,
 * and the key each command is stored under in the grant tables. Host manifests get an allow and a
 * deny permission per command plus a default set. The application manifest has only named
 * permissions, each allowing several commands. The dialog and opener manifests add extra
 * permissions on top. command_group and command_key turn a manifest name and a command into the
 * name a page sends.
 */
#include "context/manifests.hpp"

#include <span>

namespace quarn_desktop::context {
namespace {

using Names = std::span<const std::string_view>;

// Maps a command to its permission spelling: "set_focus" becomes "set-focus", so its permissions
// are "allow-set-focus" and "deny-set-focus".
std::string kebab(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// emplace keeps an existing entry, so a second permission with the same identifier in one manifest
// leaves the first in place.
void add(PermissionManifest& m, std::string identifier, std::vector<std::string> allow,
         std::vector<std::string> deny = {}) {
  CommandPermission p;
  p.identifier = identifier;
  p.allow_commands = std::move(allow);
  p.deny_commands = std::move(deny);
  m.permissions.emplace(std::move(identifier), std::move(p));
}

// A host manifest: one `allow-` and one `deny-` permission per command, and a
// default set of the given members.
PermissionManifest host_manifest(Names commands, std::vector<std::string> default_members) {
  PermissionManifest m;
  for (std::string_view c : commands) {
    add(m, "allow-" + kebab(c), {std::string(c)});
    add(m, "deny-" + kebab(c), {}, {std::string(c)});
  }
  // The default set's members are bare identifiers, which the Expander resolves inside this same
  // manifest.
  m.default_set = PermissionGroup{"default", std::move(default_members)};
  return m;
}

// Default members of a core manifest: the `allow-` permission of each command.
std::vector<std::string> allow_all(Names commands) {
  std::vector<std::string> out;
  for (std::string_view c : commands) out.push_back("allow-" + kebab(c));
  return out;
}

// This manifest has no default set. Each permission groups one feature's commands, and command_key
// stores those commands under their bare names.
PermissionManifest app_manifest() {
  PermissionManifest m;
  add(m, "allow-activity", {"activity_status", "activity_configure", "activity_clear"});
  add(m, "allow-agent", {"agent_status", "agent_configure", "agent_start", "agent_stop"});
  add(m, "allow-close", {"close_ui_ready", "close_decide", "close_behavior_get", "close_behavior_set"});
  add(m, "allow-overlay", {"overlay_open", "overlay_close", "overlay_hide", "overlay_show", "overlay_set_pinned"});
  add(m, "allow-vault",
      {"vault_pick_folder", "vault_list", "vault_read", "vault_write", "vault_trash", "vault_restore", "vault_claim",
       "vault_release", "vault_watch", "vault_unwatch", "vault_device_label"});
  return m;
}

// The host's command groups. Where a default set allows only some of a
// group's commands, those come first, in the order of the default set.
constexpr std::string_view kAppCommands[] = {"version",
                                "name",
                                "host_version",
                                "identifier",
                                "bundle_type",
                                "register_listener",
                                "remove_listener",
                                "supports_multiple_windows",
                                "app_show",
                                "app_hide",
                                "default_window_icon",
                                "set_app_theme",
                                "set_dock_visibility",
                                "fetch_data_store_identifiers",
                                "remove_data_store"};
constexpr std::string_view kEventCommands[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::string_view kImageCommands[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::string_view kMenuCommands[] = {"new",
                                 "append",
                                 "prepend",
                                 "insert",
                                 "remove",
                                 "remove_at",
                                 "items",
                                 "get",
                                 "popup",
                                 "create_default",
                                 "set_as_app_menu",
                                 "set_as_window_menu",
                                 "text",
                                 "set_text",
                                 "is_enabled",
                                 "set_enabled",
                                 "set_accelerator",
                                 "set_as_windows_menu_for_nsapp",
                                 "set_as_help_menu_for_nsapp",
                                 "is_checked",
                                 "set_checked",
                                 "set_icon"};
constexpr std::string_view kPathCommands[] = {"resolve_directory", "resolve", "normalize", "join",
                                 "dirname",           "extname", "basename",  "is_absolute"};
constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kTrayCommands[] = {"new",          "get_by_id",        "remove_by_id",         "set_icon",
                                 "set_menu",     "set_tooltip",      "set_title",            "set_visible",
                                 "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                                 "set_show_menu_on_left_click"};
constexpr std::string_view kWebviewCommands[] = {"get_all_webviews",
                                    "webview_position",
                                    "webview_size",
                                    "internal_toggle_devtools",
                                    "create_webview",
                                    "create_webview_window",
                                    "webview_close",
                                    "webview_hide",
                                    "webview_show",
                                    "set_webview_size",
                                    "set_webview_position",
                                    "set_webview_focus",
                                    "set_webview_zoom",
                                    "set_webview_background_color",
                                    "set_webview_auto_resize",
                                    "clear_all_browsing_data",
                                    "reparent",
                                    "print"};
constexpr std::string_view kWindowCommands[] = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
    "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top",
    "activity_name", "scene_identifier", "internal_toggle_maximize", "create", "center", "request_user_attention",
    "set_enabled", "set_resizable", "set_maximizable", "set_minimizable", "set_closable", "set_title", "maximize",
    "unmaximize", "minimize", "unminimize", "show", "hide", "close", "destroy", "set_decorations", "set_shadow",
    "set_effects", "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces",
    "set_content_protected", "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position",
    "set_fullscreen", "set_simple_fullscreen", "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab",
    "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events", "start_dragging",
    "start_resize_dragging", "set_badge_count", "set_badge_label", "set_overlay_icon", "set_progress_bar",
    "set_icon", "set_title_bar_style", "set_theme", "set_background_color", "toggle_maximize"};
// Its default set is empty and no reference in kGrantedPermissions names this manifest, so none of
// its commands is granted.
constexpr std::string_view kGlobalShortcutCommands[] = {"is_registered", "register", "register_all", "unregister",
                                           "unregister_all"};

PermissionManifest dialog_manifest() {
  constexpr std::string_view kCommands[] = {"message", "open", "save"};
  // The default set would allow message, save and open, but the application references only
  // dialog:allow-open, so this set is never expanded.
  PermissionManifest m = host_manifest(kCommands, {"allow-message", "allow-save", "allow-open"});
  // Ask and confirm are message boxes too: they share the `message` command.
  add(m, "allow-ask", {"message"});
  add(m, "allow-confirm", {"message"});
  // Denying ask or confirm denies the shared message command, so it refuses plain message boxes as
  // well.
  add(m, "deny-ask", {}, {"message"});
  add(m, "deny-confirm", {}, {"message"});
  return m;
}

PermissionManifest opener_manifest() {
  constexpr std::string_view kCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
  PermissionManifest m = host_manifest(kCommands,
                                       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // This permission carries only a scope, because the Expander refuses one that has both commands
  // and a scope. Its entries land in the global scope under "opener", where opener_url_allowed
  // reads them.
  CommandPermission urls;
  urls.identifier = "allow-default-urls";
  urls.scope_allow = std::vector<Json>{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
                                       Json{{"url", "https://*"}}};
  // The identifier differs from every generated allow- and deny- name, so emplace inserts it.
  m.permissions.emplace(urls.identifier, std::move(urls));
  return m;
}

}  // namespace

ManifestMap build_manifests() {
  ManifestMap out;
  out.emplace(kAppManifest, app_manifest());
  PermissionManifest core;
  // The core manifest has no permissions of its own. Its default set holds full references;
  // splitting each at its last colon leaves "default" and a manifest name such as "core:path".
  core.default_set = PermissionGroup{
      "default",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
  out.emplace("core", std::move(core));
  // Only the first eight app commands, version through supports_multiple_windows, are in the
  // default; app_show and the commands after it need a permission of their own.
  out.emplace("core:app", host_manifest(kAppCommands, allow_all(Names(kAppCommands).first(8))));
  out.emplace("core:event", host_manifest(kEventCommands, allow_all(kEventCommands)));
  out.emplace("core:image", host_manifest(kImageCommands, allow_all(kImageCommands)));
  out.emplace("core:menu", host_manifest(kMenuCommands, allow_all(kMenuCommands)));
  out.emplace("core:path", host_manifest(kPathCommands, allow_all(kPathCommands)));
  out.emplace("core:resources", host_manifest(kResourcesCommands, allow_all(kResourcesCommands)));
  out.emplace("core:tray", host_manifest(kTrayCommands, allow_all(kTrayCommands)));
  // The default allows get_all_webviews through internal_toggle_devtools; create_webview_window is
  // granted by a separate reference.
  out.emplace("core:webview", host_manifest(kWebviewCommands, allow_all(Names(kWebviewCommands).first(4))));
  // The default allows the first 28 commands, up to internal_toggle_maximize. Close, hide, show
  // and the other window changes listed in kGrantedPermissions are granted one by one, so
  // reordering the array changes what the default grants.
  out.emplace("core:window", host_manifest(kWindowCommands, allow_all(Names(kWindowCommands).first(28))));
  out.emplace("dialog", dialog_manifest());
  out.emplace("global-shortcut", host_manifest(kGlobalShortcutCommands, {}));
  out.emplace("opener", opener_manifest());
  return out;
}

// The application manifest maps to an empty group, and the "core:" prefix is dropped, so
// "core:window" becomes "window" while "dialog" stays as it is.
std::string_view command_group(std::string_view manifest) {
  if (manifest == kAppManifest) return {};
  if (manifest.starts_with("core:")) manifest.remove_prefix(5);
  return manifest;
}

// Application commands keep their bare name, such as "vault_read". Others become
// "plugin:<group>|<command>", such as "plugin:window|set_focus", which is the prefix admit_command
// uses to treat a command as the host's.
std::string command_key(std::string_view manifest, std::string_view command) {
  const std::string_view group = command_group(manifest);
  if (group.empty()) return std::string(command);
  std::string key = "plugin:";
  key.append(group).append("|").append(command);
  return key;
}

}  // namespace quarn_desktop::context
