/*
 * Feeds GLib's structured log messages into the application log. Once route_glib_log has installed
 * write_glib, GLib calls it for each message, and write_record maps the level and picks the domain
 * and text out of the fields.
 */
#include "shell/gtk/glib_log.h"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string>

#include "shell/guard.h"
#include "support/app_log.h"

namespace shell {
namespace {

support::LogLevel level_of(GLogLevelFlags flags) {
    // The flags are a bit mask that can carry further bits, so they are tested, not compared, from
    // the gravest down.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return support::LogLevel::Error;
    if (flags & G_LOG_LEVEL_WARNING)
        return support::LogLevel::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        return support::LogLevel::Info;
    return support::LogLevel::Debug;
}

void write_record(GLogLevelFlags flags, const GLogField* fields, gsize n) {
    const support::LogLevel level = level_of(flags);
    if (level > support::LogLevel::Info) {
        return;
    }
    std::string domain = "glib";
    std::string message;
    for (gsize i = 0; i < n; ++i) {
        const auto& f = fields[i];
        auto text = [&] {
            // GLib marks a NUL-terminated value with a negative length; otherwise the length
            // counts and a terminator may be absent.
            return f.length < 0 ? std::string(static_cast<const char*>(f.value))
                                : std::string(static_cast<const char*>(f.value),
                                              static_cast<size_t>(f.length));
        };
        if (std::strcmp(f.key, "GLIB_DOMAIN") == 0) {
            domain = text();
        } else if (std::strcmp(f.key, "MESSAGE") == 0) {
            message = text();
        }
    }
    support::log(level, domain, message);
}

GLogWriterOutput write_glib(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
    // Should the log itself have failed, the barrier's own report goes nowhere and ends there.
    (void)shell::guarded("writing a GLib log record", [&] { write_record(flags, fields, n); });
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
    static std::once_flag once;
    // GLib allows the writer function to be set only once per process.
    std::call_once(once, [] { g_log_set_writer_func(write_glib, nullptr, nullptr); });
}

}  // namespace shell
