#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

namespace platform {

namespace {

int errno_from(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        default:
            return EIO;
    }
}

int fail_with_last_error() {
    errno = errno_from(GetLastError());
    return -1;
}

}  // namespace

int open_file(const std::filesystem::path& p, int flags, int mode) {
    const int pmode = ((mode & 0400) ? _S_IREAD : 0) | ((mode & 0200) ? _S_IWRITE : 0);
    return ::_wopen(p.c_str(), flags | _O_BINARY | _O_NOINHERIT, pmode);
}

int64_t read_at(int fd, void* buf, size_t n, uint64_t offset) {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(n);
    if (!ReadFile(h, buf, want, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        return fail_with_last_error();
    }
    return got;
}

int sync_file(int fd) {
    return ::_commit(fd);
}

int remove_file(const std::filesystem::path& p) {
    return ::_wunlink(p.c_str());
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail_with_last_error();
    }
    return 0;
}

int make_dir(const std::filesystem::path& p) {
    return ::_wmkdir(p.c_str());
}

std::string error_message(int err) {
    char buf[256];
    if (strerror_s(buf, sizeof buf, err) != 0) {
        return "unknown error";
    }
    return buf;
}

std::tm utc_calendar(std::time_t t) {
    std::tm tm{};
    gmtime_s(&tm, &t);
    return tm;
}

void ignore_broken_pipe() {
    // Windows has no such signal: a write to a closed pipe or socket already fails with an error.
}

}  // namespace platform
