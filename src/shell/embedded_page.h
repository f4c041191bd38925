#pragma once
// The page's built files, stored Brotli-compressed in the executable (generated at build time).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace shell {

struct EmbeddedFile {
    std::string_view path;    // "/index.html", "/assets/index-<hash>.js", ...
    std::string_view brotli;  // the stored bytes
    size_t size = 0;          // the page bytes
};

struct EmbeddedPage {
    std::vector<EmbeddedFile> files;
    // The script's digest in content-security-policy source form: 'sha256-<base64>'.
    std::string script_hash;

    const EmbeddedFile* find(std::string_view path) const;
};

// The set built into this executable.
const EmbeddedPage& embedded_page();

support::Result<std::string> decompress(const EmbeddedFile& file);

// The Content-Type a page file is served with, from its name.
const char* mime_for(std::string_view path);

// Raw bytes of an icon built into the executable ("32x32.png", "128x128.png"); empty if absent.
std::string_view embedded_icon(std::string_view name);

}  // namespace shell
