/*
 * Turns prompt events into single JSON lines and appends them to one file in the app data folder.
 * An event is built with the current time and the device's preferences, serialised, checked for a
 * key prefix, then written under a process-wide lock that is held from opening the file to closing
 * it. The two log functions drop every write failure, so logging never stops their caller; the
 * outcome one also asks for an upload.
 */
#include "event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <variant>

#include "log_upload/redact.h"
#include "log_upload/wake.h"
#include "platform/file_io.h"
#include "settings.h"
#include "support/fs.h"
#include "support/json_reader.h"
#include "support/poisonable_mutex.h"
#include "support/text.h"
#include "support/time.h"

namespace log_upload {
namespace {

// Exists from process start; guards only the act of appending and is always the last lock taken.
support::PoisonableMutex<std::monostate> g_event_log_lock;

// Starts with a comma, so the object must already hold a member. The key goes in unescaped and
// must be a plain literal; only the value is quoted.
void append_member(std::string& out, const char* key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += support::json::quote(value);
}

// An absent value gives either an explicit null or no key at all: a submitted event carries
// "message":null but has no script_excerpt key.
void append_optional(std::string& out, const char* key, const std::optional<std::string>& value,
                     bool null_when_absent) {
    if (value) {
        append_member(out, key, *value);
    } else if (null_when_absent) {
        out += ",\"";
        out += key;
        out += "\":null";
    }
}

// An earlier append cut short leaves a line without its line feed; end it first so that it
// never swallows this event.
bool ends_in_torn_line(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) {
        return false;
    }
    // Starting from a line feed makes a failed read count as a whole line. With a size of 120, the
    // byte read is at offset 119.
    char last = '\n';
    return platform::read_at(fd, &last, 1, static_cast<uint64_t>(st.st_size) - 1) == 1 &&
           last != '\n';
}

support::Status append_line(const std::filesystem::path& path, std::string line) {
    auto guard = g_event_log_lock.lock();
    if (!guard) {
        return support::err("log lock poisoned");
    }
    // Read access is needed for the look at the last byte, and O_APPEND puts each write at the
    // current end of the file. The mode applies only when the file is created.
    int fd = platform::open_file(path, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (fd < 0) {
        return support::err(support::os_error_text(errno));
    }
    if (ends_in_torn_line(fd)) {
        line.insert(line.begin(), '\n');
    }
    support::Status st = support::write_all(fd, line);
    // The close comes first in the condition so that it runs even after a failed write; its own
    // error is reported only when the write succeeded, which keeps the earlier cause.
    if (::close(fd) != 0 && st.ok()) {
        return support::err(support::os_error_text(errno));
    }
    return st;
}

}  // namespace

std::filesystem::path event_log_path() {
    return settings::app_data_dir() / "prompts.jsonl";
}

std::string to_json_line(const PromptEvent& e) {
    std::string out = "{\"ts\":" + support::json::quote(e.ts);
    append_member(out, "id", e.id);
    append_member(out, "device_id", e.device_id);
    append_member(out, "device_name", e.device_name);
    append_member(out, "source", e.source);
    append_member(out, "prompt", e.prompt);
    append_member(out, "outcome", e.outcome);
    out += ",\"success\":";
    // Three states: null while no result exists, as for "submitted", otherwise true or false.
    out += e.success ? (*e.success ? "true" : "false") : "null";
    append_optional(out, "message", e.message, true);
    append_optional(out, "prompt_id", e.prompt_id, false);
    append_optional(out, "call_id", e.call_id, false);
    append_optional(out, "script_excerpt", e.script_excerpt, false);
    out += '}';
    return out;
}

PromptEvent build_event(const std::string& id, const std::string& source, const std::string& prompt,
                        const std::string& outcome, std::optional<bool> success,
                        std::optional<std::string> message, std::optional<std::string> prompt_id,
                        std::optional<std::string> call_id,
                        std::optional<std::string> script_excerpt) {
    if (message) {
        message = redact_secrets(*message);
    }
    PromptEvent e;
    // Taken before the lock, so with several threads the lines may stand slightly out of time
    // order.
    e.ts = support::rfc3339_now();
    e.id = id;
    e.device_id = settings::load_preferences().device_id;
    e.device_name = settings::load_preferences().device_name;
    e.source = source;
    e.prompt = prompt;
    e.outcome = outcome;
    e.success = success;
    e.message = std::move(message);
    e.prompt_id = std::move(prompt_id);
    e.call_id = std::move(call_id);
    e.script_excerpt = std::move(script_excerpt);
    return e;
}

support::Status append_event(const PromptEvent& event) {
    try {
        auto path = event_log_path();
        // O_CREAT makes the file but not its folders.
        QWISP_TRY(support::create_dirs(path.parent_path()));
        std::string line = to_json_line(event);
        // Searches the whole line in lower case, so a match in any field and in any case drops the
        // entire event.
        if (support::to_lower(line).find(kXaiKeyPrefix) != std::string::npos) {
            return support::err("refusing to write secrets to prompt log");
        }
        line += '\n';
        return append_line(path, std::move(line));
    } catch (const std::bad_alloc&) {
        // Callers drop the result; an event too large for memory must not take them down.
        return support::err("out of memory");
    }
}

void log_submitted(const std::string& id, const std::string& source, const std::string& prompt,
                   std::optional<std::string> prompt_id, std::optional<std::string> call_id) {
    (void)append_event(build_event(id, source, prompt, "submitted", std::nullopt, std::nullopt,
                                   std::move(prompt_id), std::move(call_id), std::nullopt));
}

void log_outcome(const std::string& id, const std::string& source, const std::string& prompt,
                 bool success, const std::string& message,
                 std::optional<std::string> script_excerpt, std::optional<std::string> prompt_id,
                 std::optional<std::string> call_id) {
    std::optional<std::string> excerpt;
    if (script_excerpt) {
        excerpt = redacted_excerpt(*script_excerpt);
    }
    (void)append_event(build_event(id, source, prompt, success ? "success" : "error", success,
                                   message, std::move(prompt_id), std::move(call_id),
                                   std::move(excerpt)));
    // Runs even when the append failed, since its result is dropped above.
    request_upload_soon();
}

}  // namespace log_upload
