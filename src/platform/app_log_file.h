#pragma once
// The application log's writer: one line per record, to standard output and to a size-rotated
// file in the data folder's log folder. Installed as the sink of support/app_log.h at start-up.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/app_log.h"
#include "support/clock.h"
#include "support/result.h"

namespace platform {

// Where the log file lives: the folder and the file stem ("<stem>.log", "<stem>_<suffix>.log").
struct LogFileTarget {
    std::filesystem::path folder;
    std::string stem;
};

inline constexpr uint64_t kLogFileLimit = 2'097'152;
inline constexpr size_t kRotatedLogsKept = 4;
inline constexpr size_t kPendingLogLimit = 256 * 1024;

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, without a line end; control
// characters of target and message are written as escapes ("\n", "\u001b"), and "\" as "\\".
std::string format_log_line(support::UtcTime t, support::LogLevel level, std::string_view target,
                            std::string_view message);

// The size-rotated file output. Thread-safe; every line is written before write_line returns.
class AppLogFile {
  public:
    AppLogFile(LogFileTarget target, uint64_t limit = kLogFileLimit, size_t keep = kRotatedLogsKept,
               const support::Clock& clock = support::system_clock(),
               std::ostream* error_out = nullptr,  // null: standard error
               size_t pending_limit = kPendingLogLimit);
    ~AppLogFile();
    AppLogFile(const AppLogFile&) = delete;
    AppLogFile& operator=(const AppLogFile&) = delete;

    // Creates the folder, opens the file, rotates it when it is at the limit, prunes old rotations.
    support::Status open();
    // Appends the line and a line feed. A failure is reported once on the error output and the
    // text stays pending until a later write succeeds; past pending_limit bytes the oldest
    // pending lines are dropped, and a line in the file says how many.
    void write_line(std::string_view line);

    std::filesystem::path current_path() const;

  private:
    support::Status open_current();
    support::Status rotate();
    support::Status prune(size_t max_rotated);
    void close_current();
    void cap_pending();

    LogFileTarget target_;
    uint64_t limit_;
    size_t keep_;
    const support::Clock& clock_;
    std::ostream* error_out_;
    std::mutex m_;
    int fd_ = -1;
    uint64_t size_ = 0;
    size_t pending_limit_;
    std::string pending_;
    bool front_partial_ = false;  // pending_ starts with the end of a line partly written
    uint64_t dropped_lines_ = 0;
    std::string failure_;  // the failure last reported; empty while lines are written
};

// Installs a sink that writes every record at information level or above to standard output and
// to the (opened) file.
void install_app_log_sink(std::shared_ptr<AppLogFile> file);
// Opens the file with the standard limit and rotation count, then installs the sink.
support::Status install_app_log(const LogFileTarget& target);

}  // namespace platform
