#pragma once
// Reading the event log from a byte offset: it only grows, so nothing before the cursor is read.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "support/result.h"

namespace log_upload {

struct Tail {
    uint64_t start = 0;         // the smaller of the offset and the file's length
    std::string bytes;          // from start, at most max_bytes
    bool more_follows = false;  // the file goes on after bytes
};

// "not a regular file" when the path is missing or something else; a read error's own text.
support::Result<Tail> read_tail(const std::filesystem::path& path, uint64_t offset,
                                uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

}  // namespace log_upload
