#pragma once
// Whole-file reads and writes. Files of the data folder are private to the user on Linux.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

Result<std::string> read_file(const std::filesystem::path& p);
// Creates the folder with every missing parent (new folders 0700).
Status create_dirs(const std::filesystem::path& dir);
// Writes every byte to an open descriptor, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);
// Replaces the file's whole content, creating it (0600) when missing.
Status write_file(const std::filesystem::path& p, std::string_view bytes);
// Writes a temporary file beside p and renames it over p, so readers never see a half-written file
// and a crash leaves either the old content or the new.
Status write_file_atomic(const std::filesystem::path& p, std::string_view bytes);
// The same for a file that belongs to another program: the new file keeps the old one's permission
// bits, and a symbolic link stays a link, the file it names being replaced.
Status replace_file_atomic(const std::filesystem::path& p, std::string_view bytes);
// The operating system's text for errno-style codes.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

namespace test_hooks {
// Tests only: runs once a replacement's temporary file is complete, just before the rename; an
// error abandons the replacement. Set it while no other thread writes files; empty removes it.
void set_before_rename(std::function<Status()> hook);
}  // namespace test_hooks

}  // namespace support
