/*
 * Hands URLs to GIO's launcher for default applications; a path is first turned into a file URI
 * and then takes the same route.
 */
#include "shell/opener.h"

#include <gio/gio.h>

namespace shell {

support::Status open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // The message belongs to error, so it is copied before the clear frees it.
        std::string text = error ? error->message : "no application can open " + url;
        g_clear_error(&error);
        return support::err(text);
    }
    return {};
}

support::Status open_path(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string u = uri;
    g_free(uri);
    g_object_unref(file);
    return open_url(u);
}

}  // namespace shell
