/*
 * Passes log records to one replaceable, process-wide sink. Until a sink exists, records can be
 * held in memory if holding was switched on, and installing a sink replays them in order. One
 * mutex guards the sink, the holding flag and the held records, but sinks are called outside it.
 */
#include "support/app_log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace support {
namespace {
// Function-local statics are built on first use, so logging works even during the start-up of
// other static objects.
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<LogSink>& sink_slot() {
    static std::shared_ptr<LogSink> s;
    return s;
}

struct HeldRecord {
    LogLevel level;
    std::string target;
    std::string message;
};
// Enough for every step before the log; a flood beyond it is not worth the memory.
constexpr size_t kMaxHeld = 256;
bool g_holding = false;  // under sink_mutex
std::vector<HeldRecord>& held() {
    static std::vector<HeldRecord> records;
    return records;
}
}  // namespace

// Returns a copy of the former sink, so the caller can put it back. An empty sink uninstalls the
// current one and leaves held records where they are.
LogSink set_log_sink(LogSink sink) {
    std::vector<HeldRecord> records;
    std::shared_ptr<LogSink> installed;
    LogSink previous;
    {
        std::lock_guard g(sink_mutex());
        auto old = sink_slot();
        sink_slot() = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
        previous = old ? *old : LogSink{};
        if (sink_slot()) {
            installed = sink_slot();
            // Swapping empties the store under the lock, so no record is replayed twice.
            records.swap(held());
            g_holding = false;
        }
    }
    // Outside the lock: a sink may log.
    for (const auto& r : records) {
        (*installed)(r.level, r.target, r.message);
    }
    return previous;
}

void hold_records_until_sink() {
    std::lock_guard g(sink_mutex());
    // Does nothing once a sink is installed, as records then go straight to it.
    if (!sink_slot()) {
        g_holding = true;
    }
}

void log(LogLevel level, std::string_view target, std::string_view message) {
    // Only records at information level or above are kept.
    if (level > LogLevel::Info) {
        return;
    }
    std::shared_ptr<LogSink> s;
    {
        std::lock_guard g(sink_mutex());
        // The shared copy keeps the sink alive through the call, even if another thread replaces
        // it meanwhile.
        s = sink_slot();
        if (!s) {
            // Holding is stricter than logging: information records are dropped here. When the
            // store is full the earliest 256 stay and later ones are lost.
            if (g_holding && level <= LogLevel::Warn && held().size() < kMaxHeld) {
                held().push_back({level, std::string(target), std::string(message)});
            }
            return;
        }
    }
    (*s)(level, target, message);
}

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    // Reached for a value outside the enumerators, so callers get a printable name and no null.
    return "INFO";
}

}  // namespace support
