/*
 * Gives Win32 and C runtime calls the contract of the POSIX ones: file operations return a
 * negative value on failure and leave the cause in errno. One table translates Win32 errors, and a
 * lock becomes EBUSY, the value on which fs.cpp waits and tries again. Files are opened as handles
 * and wrapped in descriptors, which then own them; later calls on a descriptor only borrow the
 * handle. Replacing a file tries a plain move first and turns to ReplaceFileW when the target may
 * be open.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

namespace platform {

namespace {

// Callers branch on these values, so moving an error to another group changes behaviour: only
// EBUSY is retried by waiting_out_locks. Errors not listed become EIO.
int errno_from(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EBUSY;  // another program's lock, which may pass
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

// Call it directly after the failed Win32 call, since another call in between may overwrite the
// last error.
int fail_with_last_error() {
    errno = errno_from(GetLastError());
    return -1;
}

// Another program holds the file open without sharing delete: it cannot be removed meanwhile.
bool is_held(const std::filesystem::path& p) {
    // Asking for DELETE access removes nothing, but it is refused while another handle does not
    // share deletion. FILE_FLAG_BACKUP_SEMANTICS lets the probe open a folder too.
    HANDLE probe =
        CreateFileW(p.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return false;
    }
    const DWORD e = GetLastError();
    return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
}

}  // namespace

int open_file(const std::filesystem::path& p, int flags, int mode) {
    // Opened with every share mode, FILE_SHARE_DELETE included: a handle of ours never keeps
    // another program, or our own atomic replacement, from replacing or removing the file.
    DWORD access = GENERIC_READ;
    // Binary mode keeps the runtime from translating line ends, so byte counts and offsets match
    // the file. _O_NOINHERIT keeps the descriptor from child processes.
    int crt = _O_BINARY | _O_NOINHERIT;
    // O_RDONLY is 0 and has no bit to test, so reading is the default case.
    switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
        case O_WRONLY:
            access = GENERIC_WRITE;
            break;
        case O_RDWR:
            access = GENERIC_READ | GENERIC_WRITE;
            break;
        default:
            crt |= _O_RDONLY;
            break;
    }
    if (flags & O_APPEND) {
        crt |= _O_APPEND;
    }
    DWORD disposition = OPEN_EXISTING;
    // The order matters, as the strictest combination must win: O_CREAT | O_EXCL | O_TRUNC has to
    // fail on an existing file, not empty it. The O_CREAT | O_TRUNC of write_file reaches
    // CREATE_ALWAYS.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        disposition = CREATE_NEW;
    } else if ((flags & (O_CREAT | O_TRUNC)) == (O_CREAT | O_TRUNC)) {
        disposition = CREATE_ALWAYS;
    } else if (flags & O_CREAT) {
        disposition = OPEN_ALWAYS;
    } else if (flags & O_TRUNC) {
        disposition = TRUNCATE_EXISTING;
    }
    // Only the owner's write bit counts: 0600 and 0644 both contain 0200 and give a normal file,
    // while 0400 would create a read-only one.
    const DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE h =
        CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // EEXIST would end the wait in open_locked at once. EBUSY makes it try again, and it
        // removes the stale file before each further attempt.
        if (disposition == CREATE_NEW && error == ERROR_FILE_EXISTS && is_held(p)) {
            errno = EBUSY;  // a stale file of ours that another program holds: it may let go
            return -1;
        }
        // is_held makes Win32 calls of its own, so the error of the failed open is put back before
        // it is translated.
        SetLastError(error);
        return fail_with_last_error();
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
    // On success the descriptor owns h, and closing it closes the handle. On failure h is still
    // ours to close, with errno kept across that call.
    if (fd < 0) {
        const int e = errno;
        CloseHandle(h);
        errno = e;
    }
    return fd;
}

int64_t read_at(int fd, void* buf, size_t n, uint64_t offset) {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // The offset travels in two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a larger request is cut to 0x7FFFFFFF bytes and comes back
    // short, as pread may do too.
    const DWORD want = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(n);
    if (!ReadFile(h, buf, want, &got, &at)) {
        // A read at an explicit offset at or past the end fails with this error; callers expect 0
        // there, as from pread.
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

int truncate_file(int fd, uint64_t size) {
    // _chsize_s returns the error code itself, so it is turned into -1 with errno set.
    const errno_t e = ::_chsize_s(fd, static_cast<__int64>(size));
    if (e != 0) {
        errno = e;
        return -1;
    }
    return 0;
}

int remove_file(const std::filesystem::path& p) {
    return ::_wunlink(p.c_str());
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    const DWORD moved = GetLastError();
    // These two errors can mean that the target is open, which the steps below find out. With any
    // other, the move's failure is final.
    if (moved != ERROR_ACCESS_DENIED && moved != ERROR_SHARING_VIOLATION) {
        return fail_with_last_error();
    }
    // A folder in the way is never replaced (wine's ReplaceFileW would take it away).
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return -1;
    }
    // A rename never replaces a file that is open anywhere. ReplaceFileW does when every handle
    // to it shares delete (ours do); a handle that does not is another program's lock, which
    // opening the file for deletion shows without touching it.
    HANDLE probe =
        CreateFileW(to.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // If the probe fails for a reason other than a lock, the move's own error is reported, as
        // it is the operation the caller asked for.
        errno =
            e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ? EBUSY : errno_from(moved);
        return -1;
    }
    CloseHandle(probe);
    std::error_code ec;
    const auto target = std::filesystem::absolute(to, ec);
    // If either path cannot be made absolute, ec skips ReplaceFileW, and the switch below then
    // gets ERROR_SUCCESS and falls to its default, reporting the first move's error.
    const auto source = ec ? from : std::filesystem::absolute(from, ec);
    if (!ec && ReplaceFileW(target.c_str(), source.c_str(), nullptr,
                            REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                            nullptr, nullptr)) {
        return 0;
    }
    switch (ec ? ERROR_SUCCESS : GetLastError()) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_UNABLE_TO_REMOVE_REPLACED:
            errno = EBUSY;  // a lock taken in the meantime
            return -1;
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
            // The old file is gone and the new one still has its temporary name.
            if (MoveFileExW(from.c_str(), to.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                return 0;
            }
            return fail_with_last_error();
        default:
            errno = errno_from(moved);
            return -1;
    }
}

int make_dir(const std::filesystem::path& p) {
    return ::_wmkdir(p.c_str());
}

int open_file_no_wait(const std::filesystem::path& p, int flags, int mode) {
    // Pipes and devices have no names among the files here.
    return open_file(p, flags, mode);
}

int open_file_no_follow(const std::filesystem::path& p, int flags, int mode) {
    const DWORD attributes = GetFileAttributesW(p.c_str());
    // A missing path gives INVALID_FILE_ATTRIBUTES and goes on to open_file, which creates it or
    // fails as the flags say. ELOOP is what O_NOFOLLOW gives for a link on Linux.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = ELOOP;
        return -1;
    }
    return open_file(p, flags, mode);
}

namespace {

// FILETIME counts 100 ns steps since 1601.
int64_t unix_ns(LARGE_INTEGER t) {
    // This many steps is the start of 1970 and gives 0; one step more gives 100 ns.
    constexpr int64_t kFrom1601To1970 = 116'444'736'000'000'000;
    return (t.QuadPart - kFrom1601To1970) * 100;
}

int status_of_handle(HANDLE h, FileStatus& out) {
    BY_HANDLE_FILE_INFORMATION info{};
    // The change time comes only from this second query. Both must succeed before out is touched,
    // so a failure leaves the caller's value as it was.
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(h, &info) ||
        !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        return fail_with_last_error();
    }
    out = FileStatus{};
    out.device = info.dwVolumeSerialNumber;
    out.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.modified_ns = unix_ns(basic.LastWriteTime);
    out.changed_ns = unix_ns(basic.ChangeTime);
    // A handle opened without following carries this attribute for the link itself, which then
    // counts as neither folder nor regular file.
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.folder = !link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.regular = !link && !out.folder && GetFileType(h) == FILE_TYPE_DISK;
    return 0;
}

}  // namespace

int file_status(const std::filesystem::path& p, bool follow_links, FileStatus& out) {
    // Folders open only with FILE_FLAG_BACKUP_SEMANTICS. The access of 0 below asks for metadata
    // alone, so a file locked against reading can still be examined.
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return fail_with_last_error();
    }
    const int rc = status_of_handle(h, out);
    CloseHandle(h);
    return rc;
}

int set_modified_time(const std::filesystem::path& p, int64_t modified_ns) {
    HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return fail_with_last_error();
    }
    // 100 ns steps since 1601, rounded down.
    constexpr int64_t kFrom1601To1970 = 116'444'736'000'000'000;
    int64_t steps = modified_ns / 100;
    // Division rounds toward zero, so a negative remainder takes one step more: -150 gives -1 with
    // remainder -50, then -2, which is -200 ns.
    if (modified_ns % 100 < 0) {
        steps -= 1;
    }
    const auto ticks = static_cast<uint64_t>(steps + kFrom1601To1970);
    FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // The two null arguments leave the creation and access times unchanged.
    const bool ok = SetFileTime(h, nullptr, nullptr, &written) != 0;
    // The error is translated before CloseHandle can overwrite it.
    const int rc = ok ? 0 : fail_with_last_error();
    CloseHandle(h);
    return rc;
}

int file_status(int fd, FileStatus& out) {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // The handle still belongs to the descriptor, so it is not closed here.
    return status_of_handle(h, out);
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
    // The runtime's gmtime_s takes the result first, the reverse of gmtime_r's order.
    gmtime_s(&tm, &t);
    return tm;
}

void ignore_broken_pipe() {
    // Windows has no such signal: a write to a closed pipe or socket already fails with an error.
}

}  // namespace platform
