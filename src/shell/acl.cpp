/*
 * Answers whether a call from the page may run and whether a URL lies inside a scope. check looks
 * the full operation name up in the permission list, denied entries before allowed ones, and keeps
 * the entries whose origin and labels fit the caller. Labels, remote addresses and scope URLs are
 * all compared through wildcard_match. No state is kept between calls.
 */
#include "shell/acl.h"

namespace shell {

bool is_plugin_operation(std::string_view name) {
    return name.rfind("plugin:", 0) == 0 && name.find('|') != std::string_view::npos;
}

std::string plugin_of(std::string_view name) {
    if (!is_plugin_operation(name)) {
        return {};
    }
    // Drops the seven characters of "plugin:"; the test above has proved both that prefix and a
    // later '|'.
    name.remove_prefix(7);
    return std::string(name.substr(0, name.find('|')));
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Greedy match with backtracking to the last star: linear enough for short patterns.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p, ++t;
        } else if (star != std::string_view::npos) {
            // Mismatch after a star: the star swallows one more character and matching restarts
            // behind it. With "*ab" on "aab", the first 'a' matches, 'b' fails on the second 'a',
            // and the retry from there succeeds.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

namespace {

bool entry_matches(const GrantEntry& e, const Caller& caller) {
    const bool origin_ok =
        e.local ? caller.local_origin
                : (!caller.local_origin && wildcard_match(e.remote_url, caller.origin_url));
    if (!origin_ok) {
        return false;
    }
    // One fitting window or web-view label is enough; an entry with both lists empty fits no
    // caller.
    for (const auto& w : e.windows) {
        if (wildcard_match(w, caller.window)) {
            return true;
        }
    }
    for (const auto& w : e.webviews) {
        if (wildcard_match(w, caller.webview)) {
            return true;
        }
    }
    return false;
}

std::vector<GrantEntry> matching(const std::map<std::string, std::vector<GrantEntry>>& m,
                                 std::string_view name, const Caller& caller) {
    std::vector<GrantEntry> out;
    if (auto it = m.find(std::string(name)); it != m.end()) {
        for (const auto& e : it->second) {
            if (entry_matches(e, caller)) {
                out.push_back(e);
            }
        }
    }
    return out;
}

}  // namespace

Decision check(const PermissionList& list, std::string_view name, const Caller& caller) {
    if (!is_plugin_operation(name) && !list.own_commands_gated && caller.local_origin) {
        return {true, {}};
    }
    // Denials come first, so a matching one beats any grant of the same name.
    if (!matching(list.denied, name, caller).empty()) {
        return {};
    }
    auto grants = matching(list.allowed, name, caller);
    if (grants.empty()) {
        return {};
    }
    return {true, std::move(grants)};
}

std::string refusal_text(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

bool url_in_scope(const Scope& scope, std::string_view url) {
    for (const auto& d : scope.deny) {
        if (wildcard_match(d, url)) {
            return false;
        }
    }
    for (const auto& a : scope.allow) {
        if (wildcard_match(a, url)) {
            return true;
        }
    }
    return false;
}

}  // namespace shell
