#pragma once
// The one logging facade. Records go to the sink that start-up installs (the application log's
// writer); before that, and in tests that install none, they are dropped.
#include <functional>
#include <string_view>

namespace support {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

// Replaces the sink; returns the previous one. Records held back (below) go to the new sink first.
LogSink set_log_sink(LogSink sink);
// From now until a sink is set, warnings and errors are held back instead of dropped (the first
// few hundred): the steps that run before the log exists have them written once it does.
void hold_records_until_sink();
void log(LogLevel level, std::string_view target, std::string_view message);

inline void log_info(std::string_view target, std::string_view message) { log(LogLevel::Info, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log(LogLevel::Warn, target, message); }
inline void log_error(std::string_view target, std::string_view message) { log(LogLevel::Error, target, message); }

const char* level_name(LogLevel level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

}  // namespace support
