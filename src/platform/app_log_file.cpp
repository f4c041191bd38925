/*
 * Appends log lines to one current file, renames that file to a time-stamped name when it would
 * pass the size limit, and deletes the rotated files that sort first. A line is masked, formatted
 * and printed by the sink, then queued in pending_ by write_line, which tries to write the whole
 * queue. What a failed write leaves stays queued for the next call, cut to a limit, with a count
 * of the lines dropped. open and write_line take the mutex; the helpers they call, such as rotate
 * and prune, do not take it themselves.
 */
#include "platform/app_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <vector>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "support/secret_mask.h"
#include "support/utf16.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::tm utc_parts(support::UtcTime t) {
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
    return platform::utc_calendar(secs);
}

std::string rotated_suffix(support::UtcTime t) {
    // The cast in utc_parts cuts toward zero, so the time is floored first: half a second before
    // the epoch becomes second -1 (23:59:59), not 0.
    const std::tm tm = utc_parts(std::chrono::floor<std::chrono::seconds>(t));
    // Fixed-width fields from year down to second make byte order equal time order, which prune
    // relies on to find the oldest. Hyphens stand in for the colons of a clock time, which Windows
    // does not allow in file names.
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Control characters as escapes, so that no text (a reply of a remote service, a name the user
// typed) can end a line or forge one: C0, DEL, C1 and the Unicode line and paragraph separators.
// A reverse solidus is doubled, so that "\n" in the file is always an escaped line break, never
// the two characters of the text.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Past the end the look-ahead bytes read as 0, which matches none of the ranges below, so
        // a sequence cut off at the end is copied as it is.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto after = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += fmt::format("\\u{:04x}", next);
            ++i;
        } else if (c == 0xE2 && next == 0x80 && (after == 0xA8 || after == 0xA9)) {
            // The last byte's low bits are added to 0x2000: for E2 80 A8 that is 0x2000 + 0xA8 -
            // 0x80 = 0x2028. The loop's own step skips the third byte.
            out += fmt::format("\\u{:04x}", 0x2000 + after - 0x80);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// The result has no line feed; write_line adds it. As both texts are escaped, that one is the only
// line feed of the line, and cap_pending counts lines by it.
std::string format_log_line(support::UtcTime t, support::LogLevel level, std::string_view target,
                            std::string_view message) {
    const std::tm tm = utc_parts(std::chrono::floor<std::chrono::seconds>(t));
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       escape_controls(target), level_name(level), escape_controls(message));
}

// Opens nothing: open or the first write_line does. A null error_out means std::cerr.
AppLogFile::AppLogFile(LogFileTarget target, uint64_t limit, size_t keep,
                       const support::Clock& clock, std::ostream* error_out, size_t pending_limit)
    : target_(std::move(target)),
      limit_(limit),
      keep_(keep),
      clock_(clock),
      error_out_(error_out ? error_out : &std::cerr),
      pending_limit_(pending_limit) {}

AppLogFile::~AppLogFile() {
    close_current();
}

fs::path AppLogFile::current_path() const {
    return target_.folder / (target_.stem + ".log");
}

void AppLogFile::close_current() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// fd_ and size_ change only after every check has passed. size_ starts from the bytes already in
// the file, so an earlier run's log counts toward the limit.
support::Status AppLogFile::open_current() {
    const fs::path p = current_path();
    // Never through a link, and never waiting for a reader of a pipe: the log stays in the data
    // folder, and start-up never hangs on what was put at its path.
    int fd = platform::open_file_no_follow(p, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) {
        // errno is copied first, since building the message may change it.
        const int e = errno;
        return support::err(fmt::format("cannot open {}: {}", support::path_to_utf8(p),
                                        e == ELOOP ? std::string("it is a symbolic link")
                                        : e == ENXIO
                                            ? std::string("it is not a plain file")  // a pipe
                                            : os_error_text(e)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return support::err(fmt::format("cannot read the size of {}: {}", support::path_to_utf8(p),
                                        os_error_text(e)));
    }
    // Tested on the open descriptor, not the path, so the answer is about the very file that will
    // be written. A pipe that has a reader, or a device, opens without error and is turned away
    // here.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return support::err(
            fmt::format("cannot open {}: it is not a plain file", support::path_to_utf8(p)));
    }
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
    return {};
}

// Deletes the rotated files that sort first until at most max_rotated remain.
support::Status AppLogFile::prune(size_t max_rotated) {
    std::error_code ec;
    std::vector<std::string> suffixes;
    const std::string prefix = target_.stem + "_";
    fs::directory_iterator it(target_.folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = support::path_to_utf8(it->path().filename());
        // The length test keeps prefix and ending from overlapping. With the stem "app", "app.log"
        // fails on the underscore, so the current file is not a candidate, and names ending in
        // ".bak" are neither counted nor deleted.
        if (name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - 4, 4, ".log") == 0) {
            suffixes.push_back(name.substr(prefix.size(), name.size() - prefix.size() - 4));
        }
    }
    // Covers a failure to open the folder as well as one midway, so nothing is deleted on the
    // strength of a partial list.
    if (ec) {
        return support::err(fmt::format("cannot list {}: {}", support::path_to_utf8(target_.folder),
                                        os_error_text(ec)));
    }
    std::sort(suffixes.begin(), suffixes.end());
    // Added rather than subtracted because the sizes are unsigned: 2 files with 3 allowed would
    // wrap. With 5 files and 3 allowed, indexes 0 and 1 are deleted.
    for (size_t i = 0; i + max_rotated < suffixes.size(); ++i) {
        const fs::path old = target_.folder / (prefix + suffixes[i] + ".log");
        fs::remove(old, ec);
        if (ec) {
            return support::err(
                fmt::format("cannot delete {}: {}", support::path_to_utf8(old), os_error_text(ec)));
        }
    }
    return {};
}

namespace {

bool taken(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as taken.
    return fs::exists(fs::symlink_status(p, ec));
}

// "<name>.bak", or for later rotations within the same second "<name>.2.bak", "<name>.3.bak"...:
// a backup is never replaced.
fs::path free_backup_name(const fs::path& rotated) {
    fs::path bak = rotated;
    bak += ".bak";
    for (int n = 2; taken(bak); ++n) {
        bak = rotated;
        bak += "." + std::to_string(n) + ".bak";
    }
    return bak;
}

}  // namespace

// Closing comes first: an open descriptor would follow the renamed file and go on appending to it.
// An early error leaves fd_ at -1 and the lines queued, so the next write_line reopens the current
// file, reads its size and tries the rotation again.
support::Status AppLogFile::rotate() {
    close_current();
    const fs::path cur = current_path();
    std::error_code ec;
    if (fs::exists(cur, ec)) {
        // One fewer than keep_, to leave room for the file about to be renamed: with keep_ at 5, 4
        // remain and the rename makes 5.
        QWISP_TRY(prune(keep_ - 1));
        const fs::path rotated =
            target_.folder / (target_.stem + "_" + rotated_suffix(clock_.utc_now()) + ".log");
        if (taken(rotated)) {
            // A second rotation within the same second keeps the first one aside.
            const fs::path bak = free_backup_name(rotated);
            fs::rename(rotated, bak, ec);
            if (ec) {
                return support::err(fmt::format("cannot rename {}: {}",
                                                support::path_to_utf8(rotated), os_error_text(ec)));
            }
        }
        fs::rename(cur, rotated, ec);
        if (ec) {
            return support::err(
                fmt::format("cannot rename {}: {}", support::path_to_utf8(cur), os_error_text(ec)));
        }
    }
    QWISP_TRY(open_current());
    size_ = 0;
    return {};
}

support::Status AppLogFile::open() {
    std::lock_guard g(m_);
    if (auto st = create_dirs(target_.folder); !st.ok()) {
        return support::err(fmt::format("cannot create the log folder {}: {}",
                                        support::path_to_utf8(target_.folder), st.error()));
    }
    QWISP_TRY(open_current());
    if (size_ >= limit_) {
        QWISP_TRY(rotate());
    }
    // Also trims when no rotation was needed, for instance after keep_ was lowered between runs.
    return prune(keep_);
}

void AppLogFile::cap_pending() {
    if (pending_.size() <= pending_limit_) {
        return;
    }
    // The oldest whole lines go; a line already partly in the file keeps its end.
    const size_t keep_from = front_partial_ ? pending_.find('\n') + 1 : 0;
    // Dropping the rest of a cut line would join its written start to the next line in the file.
    size_t cut = keep_from;
    // With a limit of 10 and three held lines of 5 bytes each, the first goes and 10 bytes stay. A
    // line longer than the limit by itself is dropped too, even the newest. Each held line ends in
    // a line feed, so find succeeds.
    while (cut < pending_.size() && pending_.size() - (cut - keep_from) > pending_limit_) {
        cut = pending_.find('\n', cut) + 1;
        ++dropped_lines_;
    }
    pending_.erase(keep_from, cut - keep_from);
}

void AppLogFile::write_line(std::string_view line) {
    std::lock_guard g(m_);
    pending_.append(line);
    pending_.push_back('\n');
    // The lambda brings each early return, including those in QWISP_TRY, to the shared failure
    // handling below it.
    support::Status st = [&]() -> support::Status {
        if (fd_ < 0) {
            QWISP_TRY(open_current());
        }
        // A file filled exactly to the limit is kept: with a limit of 100, 90 + 10 stays and 91 +
        // 10 rotates. An empty file is not rotated, so a batch larger than the limit is still
        // written.
        if (size_ != 0 && size_ + pending_.size() > limit_) {
            QWISP_TRY(rotate());
        }
        size_t note = 0;  // the length of a note put before the held lines
        // When the queue starts with the rest of a cut line, a note put at the front would land
        // inside that line.
        if (dropped_lines_ != 0 && !front_partial_) {
            std::string text = format_log_line(
                clock_.utc_now(), support::LogLevel::Warn, "app_lib",
                fmt::format("{} earlier lines could not be written to this file and were dropped",
                            dropped_lines_));
            text.push_back('\n');
            note = text.size();
            pending_.insert(0, text);
        }
        size_t done = 0;
        while (done < pending_.size()) {
            // write may take fewer bytes than asked, so the loop goes on from done. An interrupted
            // call wrote nothing and is repeated.
            const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int e = errno;
                if (done == 0 && note != 0) {
                    pending_.erase(0, note);  // told again with the next write
                    return support::err(os_error_text(e));
                }
                // Keep only what was not written, so nothing is written twice.
                if (done != 0) {
                    // With "abc\ndef\n" queued and 6 bytes written, the last one out is 'e', so
                    // "f\n" stays as a partial front. After 4 bytes the cut falls between lines.
                    // If nothing was written the flag keeps its earlier value, which still holds.
                    front_partial_ = pending_[done - 1] != '\n';
                    if (note != 0) {
                        dropped_lines_ = 0;  // the note is on its way
                    }
                }
                pending_.erase(0, done);
                size_ += done;
                return support::err(os_error_text(e));
            }
            done += static_cast<size_t>(n);
        }
        size_ += done;
        pending_.clear();
        front_partial_ = false;
        dropped_lines_ = 0;
        return {};
    }();
    if (st.ok()) {
        // Forgetting the text lets the same failure be reported again if it returns after a
        // success.
        failure_.clear();
        return;
    }
    cap_pending();
    if (st.error() != failure_) {
        // Once per failure, not at every line while it lasts.
        failure_ = st.error();
        *error_out_ << "Error performing logging.\n  Failed line: " << line
                    << "\n  Error: " << st.error() << std::endl;
    }
}

void install_app_log_sink(std::shared_ptr<AppLogFile> file) {
    auto stdout_lock = std::make_shared<std::mutex>();
    support::set_log_sink(
        [file, stdout_lock](support::LogLevel level, std::string_view t, std::string_view msg) {
            // Masked before the escapes, which would hide a value's control characters from it.
            std::string line = format_log_line(support::system_clock().utc_now(), level, t,
                                               support::secret_mask().applied(msg));
            {
                // Keeps a line and its line feed together when several threads log. It is released
                // before the file write, so a slow disk does not hold up other threads' console
                // output.
                std::lock_guard g(*stdout_lock);
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fputc('\n', stdout);
                std::fflush(stdout);
            }
            file->write_line(line);
        });
}

support::Status install_app_log(const LogFileTarget& target) {
    auto file = std::make_shared<AppLogFile>(target);
    // Opened before the sink is set, so a failure here leaves the previous sink in place.
    QWISP_TRY(file->open());
    install_app_log_sink(std::move(file));
    return {};
}

}  // namespace platform
