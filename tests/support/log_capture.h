/*
 * Swaps the process's log sink for one that formats each record into a line and stores it, then
 * puts the former sink back on destruction. Records arrive through the sink while a test queries
 * the stored lines, so both sides take the same mutex. Captures may nest, but must end in reverse
 * order of creation, because each one restores the sink it found.
 */
#pragma once
// Captures the application-log records made while it lives, as "LEVEL target message".
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_log.h"

namespace testsupport {

class LogCapture {
  public:
    // The installed sink holds this object's address, which is why copying is deleted.
    LogCapture() {
        previous_ = support::set_log_sink(
            [this](support::LogLevel level, std::string_view target, std::string_view message) {
                std::lock_guard g(m_);
                lines_.push_back(std::string(support::level_name(level)) + " " +
                                 std::string(target) + " " + std::string(message));
            });
    }
    ~LogCapture() { support::set_log_sink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard g(m_);
        return lines_;
    }
    // How many records hold the text.
    size_t count(std::string_view text) const {
        // Counts records, not occurrences: a line holding the text twice adds one. The search
        // covers the whole line, so text may span level, target and message.
        std::lock_guard g(m_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    bool contains(std::string_view text) const { return count(text) > 0; }

  private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    support::LogSink previous_;
};

}  // namespace testsupport
