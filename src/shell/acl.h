#pragma once
// The page permission list and the check the shell makes on every call from the page.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct GrantEntry {
    std::vector<std::string> windows;   // wildcard patterns of window labels
    std::vector<std::string> webviews;  // wildcard patterns of web-view labels
    bool local = true;                  // the embedded page only; otherwise a remote URL pattern
    std::string remote_url;
    std::optional<uint64_t> scope;
};

// Values whose form the owning plug-in defines; the launcher's are {"url": "<pattern>"}.
struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionList {
    std::map<std::string, std::vector<GrantEntry>> allowed;  // by full name "plugin:<module>|<op>"
    std::map<std::string, std::vector<GrantEntry>> denied;
    std::map<uint64_t, Scope> scopes;
    std::map<std::string, Scope> plugin_scopes;  // by plug-in name
    bool own_commands_gated = false;
};

struct Caller {
    std::string window = "main";
    std::string webview = "main";
    bool local_origin = true;
    std::string origin_url;
};

struct Decision {
    bool allowed = false;
    std::vector<GrantEntry> grants;  // the matching entries when allowed
};

// "plugin:<module>|<op>" names a shell operation; anything else is one of the system's own
// commands.
bool is_plugin_operation(std::string_view name);
// The module of a plug-in operation ("opener" for "plugin:opener|open_url").
std::string plugin_of(std::string_view name);

// Own commands from the local page pass unchecked unless gated; all else needs a matching grant.
Decision check(const PermissionList& list, std::string_view name, const Caller& caller);
std::string refusal_text(std::string_view name);  // "Command <name> not allowed by ACL"

// '*' matches any run of characters (also none); everything else matches itself.
bool wildcard_match(std::string_view pattern, std::string_view text);
// A URL passes when no deny pattern matches it and an allow pattern matches it whole.
bool url_in_scope(const Scope& scope, std::string_view url);

}  // namespace shell
