/*
 * Takes each folder from its XDG variable when that holds an absolute path, else from a fixed
 * place below HOME; without a usable HOME the fallback gives none.
 */
#include <cstdlib>
#include <string>

#include "platform/environment.h"
#include "platform/known_folders.h"

namespace platform {

namespace {
std::optional<std::filesystem::path> home() {
    auto h = platform::env_text("HOME");
    if (!h || (*h)[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(*h);
}
}  // namespace

std::optional<std::filesystem::path> system_known_folder(KnownFolder which) {
    switch (which) {
        case KnownFolder::LocalAppData: {
            // A relative value such as "data" is passed over, not resolved against the working
            // directory.
            if (auto x = platform::env_text("XDG_DATA_HOME"); x && (*x)[0] == '/') {
                return std::filesystem::path(*x);
            }
            auto h = home();
            if (!h) {
                return std::nullopt;
            }
            // With HOME=/home/u and no usable XDG_DATA_HOME this gives /home/u/.local/share.
            return *h / ".local" / "share";
        }
        case KnownFolder::Documents: {
            if (auto x = platform::env_text("XDG_DOCUMENTS_DIR"); x && (*x)[0] == '/') {
                return std::filesystem::path(*x);
            }
            auto h = home();
            if (!h) {
                return std::nullopt;
            }
            return *h / "Documents";
        }
    }
    return std::nullopt;
}

}  // namespace platform
