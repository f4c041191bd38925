#pragma once
// The few file calls that differ between the platforms, on C run-time descriptors (read, write,
// fstat and close work on them as they are). Failures return -1 with errno set.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace platform {

// POSIX open flags (O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, ...). The descriptor is never
// inherited by child processes and never translates line ends; the path reaches the OS as the
// platform's native text. mode applies where the file is created (owner bits only on Windows).
// EBUSY: another program holds the file open without sharing it (Windows), which may pass.
int open_file(const std::filesystem::path& p, int flags, int mode = 0600);
// Reads up to n bytes at offset. The descriptor's own position may move on Windows, so it is only
// for descriptors that are read at offsets or opened for appending.
int64_t read_at(int fd, void* buf, size_t n, uint64_t offset);
// Flushes the file's data to the disk.
int sync_file(int fd);
// Cuts the file (or lengthens it with zeros) to size bytes.
int truncate_file(int fd, uint64_t size);
int remove_file(const std::filesystem::path& p);
// Renames over an existing file in one step. EBUSY: another program holds the file open and
// does not let it be replaced (Windows), which may pass.
int replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// A new folder, private to the user where the platform has such modes.
int make_dir(const std::filesystem::path& p);

// open_file that never waits for the other end of a pipe or a device; the caller checks what it
// opened.
int open_file_no_wait(const std::filesystem::path& p, int flags, int mode = 0600);
// open_file_no_wait that also never goes through a link at the last step of the path (ELOOP).
int open_file_no_follow(const std::filesystem::path& p, int flags, int mode = 0600);

// What the file system tells of a file without reading it.
struct FileStatus {
    uint64_t device = 0;
    uint64_t inode = 0;  // the file's number within its device
    uint64_t size = 0;
    int64_t modified_ns = 0;  // since 1970 UTC
    int64_t changed_ns = 0;   // last change of content or attributes, since 1970 UTC
    bool regular = false;     // a plain file: not a folder, link, pipe or device
    bool folder = false;
    bool operator==(const FileStatus&) const = default;
};
// Of the file at p, through a link or of the link itself.
int file_status(const std::filesystem::path& p, bool follow_links, FileStatus& out);
int file_status(int fd, FileStatus& out);
// Sets the file's modification time (ns since 1970 UTC), as finely as the file system keeps it
// (1 ns on Linux, 100 ns on Windows), through links.
int set_modified_time(const std::filesystem::path& p, int64_t modified_ns);

// The platform's text for an errno value (without the code).
std::string error_message(int err);
// Calendar fields of a time in UTC.
std::tm utc_calendar(std::time_t t);
// A write to a closed pipe or socket fails with an error instead of ending the process.
void ignore_broken_pipe();

}  // namespace platform
