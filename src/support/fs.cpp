/*
 * Reads and writes whole files through POSIX descriptors and reports failed system calls as the
 * text for their errno. Both writers go through write_all and also check close, where a delayed
 * write error can surface. The atomic writer depends on its order: write, fsync, close, then
 * rename over the target.
 */
#include "support/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/uuid.h"

namespace support {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string rather than fill buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return std::string(s) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    // Values of these two categories are errno numbers here; another category's number would name
    // the wrong error.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

Result<std::string> read_file(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return err(os_error_text(errno));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // close may overwrite errno, so the read's code is saved first.
            int e = errno;
            ::close(fd);
            return err(os_error_text(e));
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status create_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return {};
    }
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
        return {};
    }
    auto parent = dir.parent_path();
    // The parent of "/" is "/" itself, so the comparison ends the recursion there.
    if (!parent.empty() && parent != dir) {
        QWISP_TRY(create_dirs(parent));
    }
    // Another thread or process may create the folder after the check above, so EEXIST passes; the
    // check below then tells a folder from a file of that name.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return err(os_error_text(errno));
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        return err(os_error_text(ENOTDIR));
    }
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return err(os_error_text(errno));
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

Status write_file(const std::filesystem::path& p, std::string_view bytes) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return err(os_error_text(errno));
    }
    Status st = write_all(fd, bytes);
    // A failed write keeps its own error; that of close counts only after a good write.
    if (::close(fd) != 0 && st.ok()) {
        return err(os_error_text(errno));
    }
    return st;
}

Status write_file_atomic(const std::filesystem::path& p, std::string_view bytes) {
    auto tmp = p;
    tmp += ".tmp-" + uuid_v4().substr(0, 8);
    // O_EXCL refuses a name already in use, so the unlink below removes only a file made here.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return err(os_error_text(errno));
    }
    Status st = write_all(fd, bytes);
    // Without the sync, a crash soon after the rename could leave the new name with incomplete
    // content.
    if (st.ok() && ::fsync(fd) != 0) {
        st = err(os_error_text(errno));
    }
    if (::close(fd) != 0 && st.ok()) {
        st = err(os_error_text(errno));
    }
    if (st.ok() && ::rename(tmp.c_str(), p.c_str()) != 0) {
        st = err(os_error_text(errno));
    }
    if (!st.ok()) {
        ::unlink(tmp.c_str());
    }
    return st;
}

}  // namespace support
