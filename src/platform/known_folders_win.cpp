/*
 * Asks the shell for the folder's path, copies it and frees the shell's buffer; a failure or an
 * empty path gives none.
 */
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/known_folders.h"

namespace platform {

std::optional<std::filesystem::path> system_known_folder(KnownFolder which) {
    const KNOWNFOLDERID& id =
        which == KnownFolder::LocalAppData ? FOLDERID_LocalAppData : FOLDERID_Documents;
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(hr) && raw != nullptr && raw[0] != L'\0') {
        // The path object holds its own copy, so it outlives the buffer freed below.
        out = std::filesystem::path(raw);
    }
    CoTaskMemFree(raw);  // owed even when the call failed
    return out;
}

}  // namespace platform
