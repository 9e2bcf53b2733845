#pragma once
// Permission manifests: which page commands each permission allows or denies.
//
// `__app-acl__` is the application's own manifest (its 27 commands); the other
// thirteen describe the command groups of the web-view host. A host command is
// called by the page as "plugin:<group>|<command>", where the group is the
// manifest name without a leading "core:".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/support/json_read.hpp"

namespace quarn_desktop::context {

using Json = support::Json;

inline constexpr std::string_view kAppManifest = "__app-acl__";

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow_commands;  // bare command names
  std::vector<std::string> deny_commands;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
};

// Members are permission references: a bare identifier of the same manifest,
// or "<manifest>:<identifier>" for a permission or set of another manifest.
struct PermissionGroup {
  std::string identifier;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  std::map<std::string, CommandPermission> permissions;  // by identifier
  std::map<std::string, PermissionGroup> named_sets;
};

using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

// A scope: the JSON entries allowed and denied.
struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// The fourteen manifests, built from constants.
ManifestMap build_manifests();

// The command group of a manifest ("core:window" -> "window"); empty for the
// application's manifest, whose commands go by their bare names.
std::string_view command_group(std::string_view manifest);

// The name a page calls a manifest's command by: "vault_read" for the
// application's, "plugin:window|show" for the host's.
std::string command_key(std::string_view manifest, std::string_view command);

}  // namespace quarn_desktop::context
