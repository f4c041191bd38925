/*
 * Builds the one context object the shell starts from, filling in identity, window, update source,
 * icons, permissions and the embedded page. The granted operations sit in a table of modules,
 * which page_permissions flattens into lookup keys and create_context then stores in the context.
 * The development address and the version are checked on the way, and either one being malformed
 * ends the build with an error. A window icon that does not load is logged and the build goes on.
 */
#include "app_config/app_config.h"

#include <utility>

#include "qwisp_version.h"
#include "support/app_log.h"

namespace lib {
namespace {

// Operation names per module, as the shell names them; the list holds "plugin:<module>|<op>".
const std::pair<const char*, std::vector<const char*>> kGranted[] = {
    {"app",
     {"name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
      "register_listener", "remove_listener"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "create_default",
      "get",
      "items",
      "text",
      "is_checked",
      "is_enabled",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "set_text",
      "set_icon",
      "set_accelerator",
      "set_checked",
      "set_enabled",
      "popup",
      "set_as_app_menu",
      "set_as_window_menu",
      "set_as_help_menu",
      "set_as_windows_menu"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window",
     {"get_all_windows",
      "title",
      "theme",
      "scale_factor",
      "inner_position",
      "outer_position",
      "inner_size",
      "outer_size",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "cursor_position",
      "current_monitor",
      "primary_monitor",
      "available_monitors",
      "monitor_from_point",
      "activity_name",
      "scene_identifier",
      "internal_toggle_maximize"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"process", {"restart"}},
    {"shell", {"open"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
};

}  // namespace

// Each table row is joined into a key of module and operation, so the "event" row with "emit"
// becomes "plugin:event|emit". Every key gets its own single grant, for local content in the
// window "main". A repeated operation would overwrite its earlier entry instead of adding a second
// grant.
shell::PermissionList page_permissions() {
    shell::PermissionList list;
    for (const auto& [module, ops] : kGranted) {
        for (const char* op : ops) {
            shell::GrantEntry e;
            e.windows = {"main"};
            e.local = true;
            list.allowed[std::string("plugin:") + module + "|" + op] = {std::move(e)};
        }
    }
    list.plugin_scopes["opener"] = {{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    // The list holds "plugin:" keys and none of the application's own command names, so gating
    // those commands here would need entries for them first.
    list.own_commands_gated = false;
    return list;
}

support::Result<shell::AppContext> create_context(const shell::EmbeddedPage& page) {
    shell::AppContext ctx;
    ctx.product_name = kProductName;
    ctx.version = support::kAppVersion;
    ctx.identifier = kIdentifier;

    // No label is set here, while page_permissions grants to a window by the name "main", so the
    // two have to stay in step.
    shell::WindowConfig w;
    w.title = "Qwisp";
    w.width = 720;
    w.height = 640;
    ctx.windows.push_back(std::move(w));

    ctx.dev_url = kDevUrl;
    if (ctx.dev_url.rfind("http://", 0) != 0) {
        return support::err("invalid development address " + ctx.dev_url);
    }
    ctx.frontend_dist = "../dist";
    ctx.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                 "icons/icon.ico"};
    ctx.updater.endpoints = {QWISP_UPDATE_URL};
    ctx.updater.pubkey = QWISP_UPDATE_PUBKEY;

    ctx.window_icon = shell::load_icon_rgba(shell::embedded_icon("32x32.png"), 32, 32);
    if (!ctx.window_icon) {
        support::log_warn("app_lib", "window icon could not be loaded");
    }

    // The parsed version has to exist before the package record is filled, because that record
    // takes both the parsed form and the original text.
    auto version = shell::parse_semver(ctx.version);
    if (!version) {
        return support::err("invalid application version " + ctx.version);
    }
    ctx.package = {kProductName,
                   *version,
                   ctx.version,
                   "Qwisp Project",
                   "Dravex.qwisp desktop companion (loopback proxy + prompt UI)",
                   "dravex-qwisp"};

    ctx.permissions = page_permissions();
    // This list is kept by hand beside the operation table. The table's "menu" appears here as
    // "core:menu", while "opener" keeps its plain name; "core", "global-shortcut" and "log" have
    // no operations in the table.
    ctx.permission_modules = {"core",         "core:app",    "core:event",      "core:image",
                              "core:menu",    "core:path",   "core:resources",  "core:tray",
                              "core:webview", "core:window", "global-shortcut", "log",
                              "opener",       "process",     "shell",           "updater"};
    ctx.csp = kContentSecurityPolicy;
    // The context keeps a pointer, not a copy, so the caller's page must outlive the returned
    // context and everything that reads the page through it.
    ctx.page = &page;
    return ctx;
}

}  // namespace lib
