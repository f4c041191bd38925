#pragma once
// The application context: everything the shell needs to run this program, settled at build time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/acl.h"
#include "shell/embedded_page.h"
#include "shell/semver.h"

namespace shell {

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title;
    int width = 800;  // inner size, logical pixels
    int height = 600;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, visible = true, focus = true;
    bool maximized = false, fullscreen = false, always_on_top = false;
    bool skip_taskbar = false;
    bool javascript = true;
    bool private_browsing = false;
    bool zoom_hotkeys = false;
    bool drag_drop_handling = true;
    bool use_https_scheme = false;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of the two-line minisign public-key file
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string version_text;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Rgba {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string dev_url;        // the development page server
    std::string frontend_dist;  // the built page folder, relative to the configuration
    std::vector<std::string> icons;
    UpdaterConfig updater;
    std::optional<Rgba> window_icon;
    PackageInfo package;
    PermissionList permissions;
    std::vector<std::string> permission_modules;  // modules whose permissions the shell describes
    std::optional<std::string> csp;               // content-security policy of the served page
    const EmbeddedPage* page = nullptr;
    // The folder where the page's view keeps its own data (Windows); empty: the view's default.
    std::filesystem::path web_view_data_dir;
};

// Decodes an embedded PNG icon to RGBA at the given size.
std::optional<Rgba> load_icon_rgba(std::string_view png, int width, int height);

}  // namespace shell
