#pragma once
// Whole-file reads and writes. Files of the data folder are private to the user on Linux.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "support/result.h"

namespace platform {

// What tells one version of a file from another without reading it: a file put in its place, a
// rewrite or a change of size gives another stamp.
using FileStamp = platform::FileStatus;

enum class Links { Follow, DoNotFollow };
// The stamp of what is at p, or why there is none (os_error: ENOENT when nothing is there).
support::Result<FileStamp> file_stamp(const std::filesystem::path& p, Links links = Links::Follow);
std::optional<FileStamp> file_stamp(int fd);

support::Result<std::string> read_file(const std::filesystem::path& p);
// Reads a plain file (links followed) without ever waiting on a pipe or device in its place, and
// gives the stamp of what was read. A file of more than max_bytes is not held whole: over_limit
// is set and bytes holds at most max_bytes of it (none when its size told so at once).
struct StampedBytes {
    std::string bytes;
    FileStamp stamp;
    bool over_limit = false;
};
support::Result<StampedBytes> read_regular_file(const std::filesystem::path& p,
                                                uint64_t max_bytes = UINT64_MAX);

// Creates a private folder of ours with every missing parent: each folder made here is 0700 (on
// Linux) with no access for anyone else; folders that exist are left as they are.
support::Status create_dirs(const std::filesystem::path& dir);
// Writes every byte to an open descriptor, retrying short and interrupted writes.
support::Status write_all(int fd, std::string_view bytes);
// Replaces the file's whole content, creating it (0600) when missing.
support::Status write_file(const std::filesystem::path& p, std::string_view bytes);
// Writes a temporary file beside p and renames it over p, so readers never see a half-written file
// and a crash leaves either the old content or the new. Another program's lock on p is waited
// out briefly, then reported in plain words with p left as it was.
support::Status write_file_atomic(const std::filesystem::path& p, std::string_view bytes);
// The same for a file that belongs to another program: the new file keeps the old one's permission
// bits, and a symbolic link stays a link, the file it names being replaced. A link to anything
// but a plain file (a device, a pipe, a socket, a folder) is refused, and that is left as it is.
support::Status replace_file_atomic(const std::filesystem::path& p, std::string_view bytes);
// The same with the content written by `write` to the new file's descriptor, for content made
// a piece at a time and never held whole; an error it returns abandons the replacement.
using ContentWriter = std::function<support::Status(int fd)>;
support::Status replace_file_atomic(const std::filesystem::path& p, const ContentWriter& write);
// The file of another program, read whole. That program's lock on it (Windows: the game holds it
// open without sharing) is waited out and reported as replace_file_atomic does with one.
support::Result<std::string> read_other_programs_file(const std::filesystem::path& p);
// Renames the complete file `from` over p, a file of another program, in one step (a link at p is
// replaced, not followed), its lock waited out and reported as replace_file_atomic does; from is
// left where it is on failure.
support::Status rename_over_other_programs_file(const std::filesystem::path& from,
                                                const std::filesystem::path& p);
// Opens p as platform::open_file does, another program's lock on it waited out and reported as
// replace_file_atomic does, naming `named` (the file the user knows). A new file (O_EXCL) takes
// the place of a stale one whose holder has let go.
support::Result<int> open_other_programs_file(const std::filesystem::path& p, int flags, int mode,
                                              const std::filesystem::path& named);
// The operating system's text for errno-style codes.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);
// The same text as an error whose code is the errno value, for callers that branch on the cause.
support::Error os_error(int err);
support::Error os_error(const std::error_code& ec);

namespace test_hooks {
// Tests only: runs once a replacement's temporary file is complete, just before the rename; an
// error abandons the replacement. Set it while no other thread writes files; empty removes it.
void set_before_rename(std::function<support::Status()> hook);
// Tests only: runs after each attempt to rename or read that found the file locked by another
// program.
void set_after_locked_attempt(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace platform
