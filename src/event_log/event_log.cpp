#include "event_log/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <variant>

#include "event_log/redact.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "support/app_log.h"
#include "support/json_reader.h"
#include "support/poisonable_mutex.h"
#include "support/secret_mask.h"
#include "support/time.h"
#include "support/utf16.h"

namespace event_log {
namespace {

constexpr const char* kLogTarget = "app_lib::event_log";

// The event file, kept open between lines.
struct Writer {
    std::filesystem::path path;  // what fd was opened as
    int fd = -1;
    platform::FileStamp stamp;
    bool check_torn = true;  // after an open or a failed write
    std::string failure;     // the failure last reported; empty while lines are written
};

// Exists from process start; guards the writer and is always the last lock taken.
support::PoisonableMutex<Writer> g_event_log_lock;

void append_member(std::string& out, const char* key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += support::json::quote(value);
}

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
    char last = '\n';
    return platform::read_at(fd, &last, 1, static_cast<uint64_t>(st.st_size) - 1) == 1 &&
           last != '\n';
}

void close_file(Writer& w) {
    if (w.fd >= 0) {
        ::close(w.fd);
        w.fd = -1;
    }
}

// True while the path still names the file that is open: not removed, replaced or made a link.
bool still_current(const Writer& w, const std::filesystem::path& path) {
    if (w.path != path) {
        return false;
    }
    auto now = platform::file_stamp(path, platform::Links::DoNotFollow);
    return now && now->regular && now->device == w.stamp.device && now->inode == w.stamp.inode;
}

// Never through a link: the events stay in the data folder.
support::Status open_file(Writer& w, const std::filesystem::path& path) {
    QWISP_TRY(platform::create_dirs(path.parent_path()));
    int fd = platform::open_file_no_follow(path, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (fd < 0) {
        if (errno == ELOOP) {
            return support::err("it is a symbolic link");
        }
        return support::err(platform::os_error_text(errno));
    }
    auto stamp = platform::file_stamp(fd);
    if (!stamp || !stamp->regular) {
        ::close(fd);
        return support::err("it is not a plain file");
    }
    w.path = path;
    w.fd = fd;
    w.stamp = *stamp;
    w.check_torn = true;
    return {};
}

support::Status write_line(Writer& w, const std::filesystem::path& path, std::string& line) {
    if (w.fd >= 0 && !still_current(w, path)) {
        close_file(w);
    }
    if (w.fd < 0) {
        QWISP_TRY(open_file(w, path));
    }
    if (w.check_torn) {
        if (ends_in_torn_line(w.fd)) {
            line.insert(line.begin(), '\n');
        }
        w.check_torn = false;
    }
    struct stat before {};
    if (::fstat(w.fd, &before) != 0) {
        return support::err(platform::os_error_text(errno));
    }
    support::Status st = platform::write_all(w.fd, line);
    if (!st.ok()) {
        // A full disk takes part of the line: cut it off, so the file holds whole lines only.
        (void)platform::truncate_file(w.fd, static_cast<uint64_t>(before.st_size));
        w.check_torn = true;
    }
    return st;
}

support::Status append_line(const std::filesystem::path& path, std::string line) {
    std::string warning;
    bool recovered = false;
    support::Status st;
    {
        auto guard = g_event_log_lock.lock();
        if (!guard) {
            return support::err("log lock poisoned");
        }
        Writer& w = **guard;
        st = write_line(w, path, line);
        if (!st.ok() && st.error() != w.failure) {
            w.failure = st.error();
            warning =
                "Events are not written to " + support::path_to_utf8(path) + ": " + st.error();
        } else if (st.ok() && !w.failure.empty()) {
            w.failure.clear();
            recovered = true;
        }
    }
    // Logged once per change, and outside the lock, which is always the last one taken.
    if (!warning.empty()) {
        support::log_warn(kLogTarget, warning);
    }
    if (recovered) {
        support::log_info(kLogTarget,
                          "Events are written to " + support::path_to_utf8(path) + " again");
    }
    return st;
}

// No stored secret reaches the file in a field of free text. Time stamps, ids and enum words
// are never masked: they hold no secret, and a mask must not rewrite them.
PromptEvent masked(const PromptEvent& e) {
    PromptEvent out = e;
    const auto& mask = support::secret_mask();
    mask.apply(out.device_name);
    mask.apply(out.prompt);
    for (auto* field : {&out.message, &out.script_excerpt}) {
        if (*field) {
            mask.apply(**field);
        }
    }
    return out;
}

// Never destroyed: other threads may still use it while the process exits.
std::mutex& outcome_hook_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::function<void()>& outcome_hook() {
    static auto* hook = new std::function<void()>();
    return *hook;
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
        message = log_upload::redact_secrets(*message);
    }
    PromptEvent e;
    e.ts = support::rfc3339_now();
    e.id = id;
    settings::AppPreferences prefs = settings::load_preferences();
    e.device_id = std::move(prefs.device_id);
    e.device_name = std::move(prefs.device_name);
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
        std::string line = to_json_line(masked(event));
        if (log_upload::holds_key_prefix(line)) {
            return support::err("refusing to write secrets to prompt log");
        }
        line += '\n';
        return append_line(event_log_path(), std::move(line));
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
        excerpt = log_upload::redacted_excerpt(*script_excerpt);
    }
    (void)append_event(build_event(id, source, prompt, success ? "success" : "error", success,
                                   message, std::move(prompt_id), std::move(call_id),
                                   std::move(excerpt)));
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> lock(outcome_hook_mutex());
        hook = outcome_hook();
    }
    if (hook) {
        hook();
    }
}

void set_outcome_hook(std::function<void()> hook) {
    const std::lock_guard<std::mutex> lock(outcome_hook_mutex());
    outcome_hook() = std::move(hook);
}

}  // namespace event_log
