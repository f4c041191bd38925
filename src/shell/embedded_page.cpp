/*
 * Finds a page file by its exact path, unpacks it and names its content type. find hands out a
 * pointer into the files vector, so it holds only while that vector is unchanged.
 */
#include "shell/embedded_page.h"

#include <brotli/decode.h>

namespace shell {

const EmbeddedFile* EmbeddedPage::find(std::string_view path) const {
    for (const auto& f : files) {
        if (f.path == path) {
            return &f;
        }
    }
    return nullptr;
}

support::Result<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    size_t out_size = out.size();
    // The buffer has exactly the recorded size: a longer result fails for lack of room, a shorter
    // one is caught by the size comparison.
    const auto rc = BrotliDecoderDecompress(file.brotli.size(),
                                            reinterpret_cast<const uint8_t*>(file.brotli.data()),
                                            &out_size, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size) {
        return support::err("embedded page file " + std::string(file.path) + " is damaged");
    }
    return out;
}

const char* mime_for(std::string_view path) {
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".html"))
        return "text/html";
    if (ends(".js"))
        return "text/javascript";
    if (ends(".css"))
        return "text/css";
    if (ends(".png"))
        return "image/png";
    if (ends(".svg"))
        return "image/svg+xml";
    // Endings are compared case-sensitively, so "A.PNG" also lands here.
    return "application/octet-stream";
}

}  // namespace shell
