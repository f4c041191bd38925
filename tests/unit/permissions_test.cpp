/*
 * Pins down which commands the app's page may call and how the access check decides. The list from
 * lib::page_permissions goes into shell::check with a command name and a Caller, and the answer
 * says whether the call is allowed. Plugin commands need a grant that fits the caller's window,
 * while own commands are open to the local page without one. Opener links are judged separately by
 * url_in_scope, against allow and deny patterns written in the star notation that wildcard_match
 * takes.
 */
#include <gtest/gtest.h>

#include <map>

#include "app_config/app_config.h"
#include "shell/acl.h"

using shell::Caller;

namespace {

// The tables below count on Caller's defaults: an untouched one must pass as the local page in the
// window named main.
Caller local_main() {
    return Caller{};
}
// Only the origin differs from local_main, so a refusal in the table is due to the origin alone.
Caller remote() {
    Caller c;
    c.local_origin = false;
    c.origin_url = "https://example.com/";
    return c;
}
// The origin stays local and only the labels change, so a refusal shows the window list of the
// grants at work.
Caller other_window() {
    Caller c;
    c.window = "settings";
    c.webview = "settings";
    return c;
}

}  // namespace

// Adding or removing one grant means changing both the total and its module's count, since
// 8+4+5+22+8+1+12+4+28+2+1+1+4 makes 100.
TEST(PagePermissions, HundredLocalGrantsToMainAndOneLauncherScope) {
    const auto list = lib::page_permissions();
    EXPECT_EQ(list.allowed.size(), 100u);
    std::map<std::string, int> per_module;
    for (const auto& [name, grants] : list.allowed) {
        // This must be an ASSERT: the lines below index grants[0], which an empty vector does not
        // have.
        ASSERT_EQ(grants.size(), 1u) << name;
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_TRUE(grants[0].local);
        EXPECT_FALSE(grants[0].scope.has_value());
        ++per_module[shell::plugin_of(name)];
    }
    // Whole maps are compared, so an unexpected or absent module fails just as a wrong count does.
    EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"path", 8},
                                                      {"resources", 1},
                                                      {"tray", 12},
                                                      {"webview", 4},
                                                      {"window", 28},
                                                      {"opener", 2},
                                                      {"process", 1},
                                                      {"shell", 1},
                                                      {"updater", 4}}));
    EXPECT_TRUE(list.denied.empty());
    EXPECT_TRUE(list.scopes.empty());
    ASSERT_EQ(list.plugin_scopes.size(), 1u);
    // Vectors compare element by element, so the order of the patterns counts as well.
    EXPECT_EQ(list.plugin_scopes.at("opener").allow,
              (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_TRUE(list.plugin_scopes.at("opener").deny.empty());
    EXPECT_FALSE(list.own_commands_gated);
}

// Each row pairs a command with a caller. no_such_command is allowed because the check judges
// permission, not whether such a command exists.
TEST(PagePermissions, CheckTable) {
    const auto list = lib::page_permissions();
    struct Case {
        const char* name;
        Caller caller;
        bool allowed;
    } cases[] = {
        {"plugin:event|listen", local_main(), true},
        {"plugin:event|unlisten", local_main(), true},
        {"plugin:updater|check", local_main(), true},
        {"plugin:updater|download_and_install", local_main(), true},
        {"plugin:resources|close", local_main(), true},
        {"plugin:process|restart", local_main(), true},
        {"plugin:process|exit", local_main(), false},
        {"plugin:global-shortcut|register", local_main(), false},
        {"plugin:global-shortcut|is_registered", local_main(), false},
        {"plugin:log|log", local_main(), false},
        {"plugin:opener|open_url", local_main(), true},
        {"plugin:opener|open_path", local_main(), false},
        {"plugin:shell|open", local_main(), true},
        {"plugin:shell|spawn", local_main(), false},
        {"plugin:shell|execute", local_main(), false},
        {"plugin:window|title", local_main(), true},
        {"plugin:window|set_title", local_main(), false},
        {"plugin:window|close", local_main(), false},
        {"plugin:webview|create_webview", local_main(), false},
        {"plugin:app|set_app_theme", local_main(), false},
        // Own commands: open to the local page without a list entry, closed to anything else.
        {"get_voice_settings", local_main(), true},
        {"no_such_command", local_main(), true},
        {"get_voice_settings", remote(), false},
        {"plugin:event|listen", remote(), false},
        // No entry names another window.
        {"plugin:event|listen", other_window(), false},
        {"plugin:updater|check", other_window(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::check(list, c.name, c.caller).allowed, c.allowed) << c.name;
    }
    EXPECT_EQ(shell::refusal_text("plugin:process|exit"),
              "Command plugin:process|exit not allowed by ACL");
}

TEST(PagePermissions, LauncherScopeAdmitsMailPhoneAndWebOnly) {
    // Plain auto copies the scope, so it stays valid however long the list it came from lives.
    const auto scope = lib::page_permissions().plugin_scopes.at("opener");
    for (const char* url : {"mailto:parent@example.com", "tel:+15551234", "http://example.com",
                            "https://example.com/a?b=c", "https://"}) {
        EXPECT_TRUE(shell::url_in_scope(scope, url)) << url;
    }
    for (const char* url : {"file:///etc/passwd", "/home/kid/file.txt", "ftp://example.com",
                            "javascript:alert(1)", " https://x", ""}) {
        EXPECT_FALSE(shell::url_in_scope(scope, url)) << url;
    }
    // The address fits both the allow and the deny pattern, and deny wins.
    EXPECT_FALSE(shell::url_in_scope({{"https://*"}, {"https://bad.*"}}, "https://bad.example"));
}

// A pattern must cover the whole text, so "main" does not match "main2". In "a*b*c" against
// "aXbYbZc" the second star has to stretch over "YbZ" to reach the final c; without that c there
// is no match.
TEST(PagePermissions, WildcardMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"main", "main", true},     {"main", "main2", false},
        {"m*n", "main", true},      {"*", "", true},
        {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
        {"tel:*", "tel:", true},    {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
    }
}
