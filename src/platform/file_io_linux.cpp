/*
 * Carries file operations straight to Linux system calls: a negative result means failure, with
 * the cause in errno, which callers must read before another call changes it. The opening
 * functions differ only in the flags they add to the caller's. Both status functions share one
 * conversion, so a path and a descriptor of the same file give comparable stamps.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

namespace platform {

// O_CLOEXEC keeps the descriptor from passing to programs started later by exec.
int open_file(const std::filesystem::path& p, int flags, int mode) {
    return ::open(p.c_str(), flags | O_CLOEXEC, mode);
}

// pread leaves the descriptor's own position alone. It may give fewer bytes than asked and gives 0
// at the end, so a caller that needs all n must loop.
int64_t read_at(int fd, void* buf, size_t n, uint64_t offset) {
    return ::pread(fd, buf, n, static_cast<off_t>(offset));
}

int sync_file(int fd) {
    return ::fsync(fd);
}

int truncate_file(int fd, uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size));
}

int remove_file(const std::filesystem::path& p) {
    return ::unlink(p.c_str());
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return -1;
    }
    // The folder's entry reaches the disk too, as with a write-through move on Windows. The file
    // is in place either way, so a folder that cannot be synced is no failure.
    const auto dir = to.parent_path();
    // A bare name such as "a.txt" has an empty parent path; its folder is the current one.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return 0;
}

int make_dir(const std::filesystem::path& p) {
    return ::mkdir(p.c_str(), 0700);
}

int open_file_no_wait(const std::filesystem::path& p, int flags, int mode) {
    return ::open(p.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
}

// O_NOFOLLOW refuses a link only as the last part of the path (ELOOP); links among the folders
// before it are still followed.
int open_file_no_follow(const std::filesystem::path& p, int flags, int mode) {
    return ::open(p.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, mode);
}

namespace {

FileStatus status_from(const struct stat& st) {
    FileStatus s;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    s.regular = S_ISREG(st.st_mode);
    s.folder = S_ISDIR(st.st_mode);
    return s;
}

}  // namespace

int file_status(const std::filesystem::path& p, bool follow_links, FileStatus& out) {
    struct stat st {};
    const int rc = follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc == 0) {
        out = status_from(st);
    }
    return rc;
}

int file_status(int fd, FileStatus& out) {
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    if (rc == 0) {
        out = status_from(st);
    }
    return rc;
}

std::string error_message(int err) {
    char buf[256];
    // GNU strerror_r may return a static string rather than fill buf.
    return strerror_r(err, buf, sizeof buf);
}

std::tm utc_calendar(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

void ignore_broken_pipe() {
    signal(SIGPIPE, SIG_IGN);
}

int set_modified_time(const std::filesystem::path& p, int64_t modified_ns) {
    constexpr int64_t kNsPerSec = 1'000'000'000;
    int64_t secs = modified_ns / kNsPerSec;
    int64_t ns = modified_ns % kNsPerSec;
    // Division rounds toward zero, but tv_nsec must not be negative, so a second is borrowed: -1
    // gives secs 0 and ns -1, then secs -1 and ns 999'999'999.
    if (ns < 0) {
        secs -= 1;
        ns += kNsPerSec;
    }
    timespec times[2]{};
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(secs);
    times[1].tv_nsec = static_cast<long>(ns);
    return ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

}  // namespace platform
