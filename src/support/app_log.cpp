#include "support/app_log.h"

#include <memory>
#include <mutex>

namespace support {
namespace {
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<LogSink>& sink_slot() {
    static std::shared_ptr<LogSink> s;
    return s;
}
}  // namespace

LogSink set_log_sink(LogSink sink) {
    std::lock_guard g(sink_mutex());
    auto old = sink_slot();
    sink_slot() = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
    return old ? *old : LogSink{};
}

void log(LogLevel level, std::string_view target, std::string_view message) {
    std::shared_ptr<LogSink> s;
    {
        std::lock_guard g(sink_mutex());
        s = sink_slot();
    }
    // Only records at information level or above are kept.
    if (s && level <= LogLevel::Info) {
        (*s)(level, target, message);
    }
}

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "INFO";
}

}  // namespace support
