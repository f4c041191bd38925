/*
 * Reads a bounded stretch of a regular file from a byte offset, measuring the length once so that
 * bytes appended during the read are left for a later call.
 */
#include "log_upload/tail_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_io.h"
#include "platform/fs.h"

namespace log_upload {

support::Result<Tail> read_tail(const std::filesystem::path& path, uint64_t offset,
                                uint64_t max_bytes) {
    int fd = platform::open_file(path, O_RDONLY);
    if (fd < 0) {
        return support::err(platform::os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return support::err(platform::os_error_text(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return support::err("not a regular file");
    }
    Tail tail;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // An offset past the end gives an empty tail, and the subtraction below cannot wrap. With size
    // 100, offset 40 and max_bytes 30, bytes 40 to 69 are read and more_follows is true.
    tail.start = std::min(offset, size);
    uint64_t want = std::min(size - tail.start, max_bytes);
    tail.bytes.resize(want);
    uint64_t got = 0;
    while (got < want) {
        int64_t n = platform::read_at(fd, tail.bytes.data() + got, want - got, tail.start + got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int e = errno;
            ::close(fd);
            return support::err(platform::os_error_text(e));
        }
        // The file became shorter after it was measured; the final resize drops the unfilled rest.
        if (n == 0) {
            break;
        }
        got += static_cast<uint64_t>(n);
    }
    ::close(fd);
    tail.bytes.resize(got);
    tail.more_follows = tail.start + got < size;
    return tail;
}

}  // namespace log_upload
