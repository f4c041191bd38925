/*
 * Turns a chat-completions body into compact JSON, takes the key out of it, posts it upstream and
 * makes one reply of the result. Requests that fail the early checks are answered straight through
 * done; once a Call exists, it normally ends in finish_call, which records the outcome before
 * replying. The callbacks share the Call, so it lives until the last of them is gone. JSON views
 * read the text in place, so values are copied out before that text is edited or moved.
 */
#include "loopback/proxy.h"

#include <limits>
#include <memory>

#include "event_log/event_log.h"
#include "platform/environment.h"
#include "platform/uuid.h"
#include "settings/settings.h"
#include "support/barrier.h"
#include "support/runtime.h"
#include "support/text.h"

namespace loopback {

namespace json = support::json;

namespace {

const char* const kTarget = "app_lib::loopback";
const char* const kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
// Has no trailing slash, as an Origin header requires; the Referer adds one.
const char* const kConsoleOrigin = "https://console.x.ai";

// Writes the start and the end of a call under the same call_id, which is what ties the two
// records together.
class EventLogProxyEvents : public ProxyEvents {
  public:
    void submitted(const std::string& call_id, const std::string& prompt,
                   const std::optional<std::string>& prompt_id) override {
        event_log::log_submitted(call_id, "game", prompt, prompt_id, call_id);
    }
    void outcome(const std::string& call_id, const std::string& prompt, bool success,
                 const std::string& message, const std::optional<std::string>& script_excerpt,
                 const std::optional<std::string>& prompt_id) override {
        event_log::log_outcome(call_id, "game", prompt, success, message, script_excerpt, prompt_id,
                               call_id);
    }
};

// The -1 for any other character also serves callers as the test for whether a body could open
// with a chunk size.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the whole line as hexadecimal after at most one plus sign: "1A" gives 1, then 1 * 16 + 10
// = 26. A chunk extension, as in "1A;x", gives no value, and neither does a lone "+".
std::optional<uint64_t> parse_chunk_size(std::string_view line) {
    if (!line.empty() && line.front() == '+') {
        line.remove_prefix(1);
    }
    if (line.empty()) {
        return std::nullopt;
    }
    uint64_t size = 0;
    for (char c : line) {
        int d = hex_digit(c);
        // The limit is checked before the shift: a size above max >> 4 already uses its top four
        // bits, and they would be lost. Sixteen digits therefore fit and a seventeenth significant
        // one is refused.
        if (d < 0 || size > (std::numeric_limits<uint64_t>::max() >> 4)) {
            return std::nullopt;
        }
        size = (size << 4) | static_cast<uint64_t>(d);
    }
    return size;
}

// Bytes below 0x20 and DEL would end or split a header line.
bool has_control_char(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The body as the one JSON document it must be (nesting bounded), written compactly with every
// object's members in key order and only the last of a repeated key. Read in place: a large
// body never becomes a tree of values.
std::optional<std::string> forwarded_form(std::string_view text) {
    if (json::validate(text)) {
        return std::nullopt;
    }
    return json::write_compact_sorted(text);
}

// Removes a member of the top-level object from a document in that compact form.
void erase_member(std::string& doc, std::string_view key) {
    const json::View root = json::View::root(doc);
    // The range is only noted during the walk and erased after it, since the view reads the very
    // text being changed. One range is enough because the compact form holds a key once.
    std::optional<std::pair<size_t, size_t>> span;
    root.for_each_member([&](const json::View::Member& m) {
        if (m.key != key) {
            return true;
        }
        size_t begin = m.key_begin;
        size_t end = m.value.end();
        // One comma must go with the member or the rest is no longer JSON.
        // {"api_key":"k","model":"m"} loses the comma after it; as the last member it loses the
        // one before; as the sole member there is none, and {} remains.
        if (end < doc.size() && doc[end] == ',') {
            ++end;
        } else if (doc[begin - 1] == ',') {
            --begin;
        }
        span.emplace(begin, end);
        return false;
    });
    if (span) {
        doc.erase(span->first, span->second - span->first);
    }
}

// What a call needs after proxy_chat_completions has returned; the state is a copy, so the
// caller's need not outlive the request.
struct Call {
    LoopbackState state;
    std::string call_id;
    std::string user_request;
    std::optional<std::string> prompt_id;
    std::function<void(Reply)> done;
};

// The record of the call's end; the reply never waits for it or fails with it (a full disk, no
// descriptor left for the event log).
void record_outcome(const Call& call, bool success, const std::string& message,
                    const std::function<std::optional<std::string>()>& script_excerpt) {
    // The start is not recorded for an empty request either, so no outcome appears without its
    // start.
    if (call.user_request.empty()) {
        return;
    }
    // The excerpt is computed inside the guard, so a failure while parsing the reply cannot stop
    // the call.
    support::run_guarded(kTarget, "recording a relayed call's outcome", [&] {
        call.state.services->proxy_events->outcome(call.call_id, call.user_request, success,
                                                   message, script_excerpt(), call.prompt_id);
    });
}

void finish_call(const Call& call, support::HttpResponse response) {
    // A status with a timeout means the head arrived but the body did not finish. It skips the
    // failure branch below and gets its 504 further down, with the timeout text in place of the
    // partial body.
    const bool body_timed_out =
        response.status && response.failure == support::HttpFailure::Timeout;
    // A reply broken off after its head (cut short, framing never finished, reset) is a failed
    // call like one that never arrived: its empty or partial body must not pass for an answer.
    if (!response.status || (response.failure != support::HttpFailure::None && !body_timed_out)) {
        record_outcome(call, false, response.error, [] { return std::nullopt; });
        if (response.failure == support::HttpFailure::Timeout) {
            call.done(text_reply(504, kTimeoutText));
        } else {
            call.done(text_reply(502, "Failed to connect to Grok API: " + response.error));
        }
        return;
    }
    unsigned status = *response.status;
    std::string bytes = std::move(response.body);
    if (body_timed_out) {
        status = 504;
        bytes = kTimeoutText;
    }
    // Must run before the reply is built, because the excerpt reads bytes and the reply moves them
    // away. Only 200 counts as success: a 429 is recorded as failed with its body as the message,
    // yet is still relayed with its own status.
    record_outcome(call, status == 200,
                   status == 200 ? std::string("proxy_ok") : support::utf8_lossy(bytes),
                   [&] { return reply_content(bytes); });
    // A status that does not have three digits cannot stand in a response line, so it becomes 502.
    Reply reply{status >= 100 && status <= 999 ? status : 502u,
                kJsonType,
                std::move(bytes),
                {{"Connection", "close"}},
                true};
    call.done(std::move(reply));
}

}  // namespace

ProxyEvents& event_log_proxy_events() {
    // Made on first use and kept until the process ends, so the reference may be held.
    static EventLogProxyEvents events;
    return events;
}

std::string upstream_url() {
    // A test address, if there is one, takes the place of the built-in one.
    if (auto test_url = platform::loopback_test_url("DRAVEX_QWISP_TEST_XAI_URL")) {
        return *test_url;
    }
    return QWISP_XAI_URL;
}

std::string dechunk_body(std::string_view text) {
    // A JSON object or array opens with a brace or bracket, neither a hex digit, so it leaves here
    // untouched.
    if (text.empty() || hex_digit(text.front()) < 0) {
        return std::string(text);
    }
    std::string out;
    size_t pos = 0;
    // Each turn reads a size line, copies that many bytes and steps over the closing line break.
    // In "4\r\nWiki\r\n0\r\n\r\n" the size is 4, the data starts at 3 and the next size line at 3
    // + 4 + 2 = 9, where the 0 ends the loop.
    while (pos < text.size()) {
        size_t crlf = text.find("\r\n", pos);
        if (crlf == std::string_view::npos || crlf == pos) {
            break;
        }
        auto size = parse_chunk_size(text.substr(pos, crlf - pos));
        if (!size) {
            return std::string(text);
        }
        if (*size == 0) {
            break;
        }
        size_t data = crlf + 2;
        // Compared by subtraction so that a huge size cannot overflow the sum; data is at most
        // text.size(), as the line break was found inside the text.
        if (*size > text.size() - data) {
            break;
        }
        out.append(text.substr(data, *size));
        pos = data + *size + 2;
    }
    // A chunk boundary inside a character makes the framing meaningless: keep the body as sent.
    return support::is_valid_utf8(out) ? out : std::string(text);
}

std::optional<std::string> api_key_for_request(
    const json::View& doc, const std::function<std::optional<std::string>()>& stored_key) {
    if (auto key = doc.find("api_key"); key && key->kind() == json::Kind::String) {
        std::string text = key->string();
        if (!text.empty() && text != "__desktop__") {
            return text;
        }
    }
    // Reached when the body names no usable key. The result may still be absent or empty, which
    // the caller has to check.
    return stored_key ? stored_key() : settings::secret_store().load_api_key();
}

std::string extract_user_request(const json::View& doc) {
    const auto messages = doc.find("messages");
    if (!messages || messages->kind() != json::Kind::Array) {
        return "";
    }
    std::optional<json::View> user;
    messages->for_each_item([&](const json::View& m) {
        const auto role = m.find("role");
        if (role && role->kind() == json::Kind::String && role->string() == "user") {
            user = m;
            // Stops at the first user message; later ones are not looked at.
            return false;
        }
        return true;
    });
    if (!user) {
        return "";
    }
    std::string content;
    if (auto c = user->find("content"); c && c->kind() == json::Kind::String) {
        content = c->string();
    }
    // The last heading wins, and 15 is the length of the heading text. "Rules\n## User
    // Request\nred car\n---\nmore" gives "red car"; without a closing "\n---" the section runs to
    // the end. If the section is blank, the whole trimmed content is used.
    size_t heading = content.rfind("## User Request");
    if (heading != std::string::npos) {
        std::string_view section = std::string_view(content).substr(heading + 15);
        section = section.substr(0, section.find("\n---"));
        std::string wish = support::trim(section);
        if (!wish.empty()) {
            return wish;
        }
    }
    return support::trim(content);
}

std::optional<std::string> reply_content(std::string_view bytes) {
    // validate returns an error when there is one, so a value here means the bytes are not JSON.
    if (json::validate(bytes)) {
        return std::nullopt;
    }
    const json::View doc = json::View::root(bytes);
    const auto choices = doc.find("choices");
    if (!choices || choices->kind() != json::Kind::Array) {
        return std::nullopt;
    }
    std::optional<json::View> first;
    choices->for_each_item([&](const json::View& item) {
        first = item;
        // Only the first choice is read; an empty array leaves first unset and gives no text.
        return false;
    });
    const auto message = first ? first->find("message") : std::nullopt;
    const auto content = message ? message->find("content") : std::nullopt;
    if (!content || content->kind() != json::Kind::String) {
        return std::nullopt;
    }
    std::string text = support::trim(content->string());
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

void proxy_chat_completions(const LoopbackState& state, std::string body,
                            std::function<void(Reply)> done) {
    // Checked on the raw bytes, before the framing is removed or the JSON is read.
    if (!support::is_valid_utf8(body)) {
        done(text_reply(400, "Invalid JSON"));
        return;
    }
    if (!body.empty() && hex_digit(body.front()) >= 0) {
        body = dechunk_body(body);
    }
    auto forwarded = forwarded_form(body);
    std::string().swap(body);  // from here on only the forwarded form is held
    if (!forwarded) {
        done(text_reply(400, "Invalid JSON"));
        return;
    }
    const Services& services = *state.services;
    // This view reads forwarded in place. The key and the user request are copied out through it
    // before the member is erased; afterwards it must not be used.
    const json::View doc = json::View::root(*forwarded);
    auto key = api_key_for_request(doc, [&state] { return state.stored_key; });
    if (!key || key->empty()) {
        done(text_reply(400, "API key required"));
        return;
    }

    auto call = std::make_shared<Call>();
    call->state = state;
    // From here done belongs to the call, so each later exit has to answer through call->done.
    call->done = std::move(done);
    call->user_request = extract_user_request(doc);
    call->call_id = platform::uuid_v4();
    call->prompt_id = services.queue->active_prompt_id();
    // With a claimed wish, the queue learns the call id before the request is sent.
    if (call->prompt_id) {
        services.queue->set_call_id(call->call_id);
    }
    if (!call->user_request.empty()) {
        // Like the outcome, the record of the start never stops the call.
        support::run_guarded(kTarget, "recording a relayed call's start", [&] {
            services.proxy_events->submitted(call->call_id, call->user_request, call->prompt_id);
        });
    }

    if (doc.kind() == json::Kind::Object) {
        erase_member(*forwarded, "api_key");
    }
    // Goes through finish_call rather than straight to done, so that a recorded start also gets
    // its outcome. With no status set, the mod receives a 502 ending in "invalid header value",
    // and nothing is sent upstream.
    if (has_control_char(*key)) {
        support::HttpResponse refused;
        refused.failure = support::HttpFailure::Other;
        refused.error = "invalid header value";
        finish_call(*call, std::move(refused));
        return;
    }
    support::HttpRequest request;
    request.method = "POST";
    request.url = services.upstream_url.empty() ? upstream_url() : services.upstream_url;
    request.headers = {
        {"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"},
        {"User-Agent", kUserAgent},          {"Accept", "application/json"},
        {"Origin", kConsoleOrigin},          {"Referer", std::string(kConsoleOrigin) + "/"}};
    request.body = std::move(*forwarded);
    // The transfer thread only hands the result over; the event log is written on the run time.
    state.client->perform_async(std::move(request), [call](support::HttpResponse response) {
        auto finish = [call](support::HttpResponse response) {
            // If finishing fails, the mod still gets an internal error instead of waiting for a
            // reply.
            if (!support::run_guarded(kTarget, "relayed chat-completions call",
                                      [&] { finish_call(*call, std::move(response)); })) {
                call->done(internal_error_reply());
            }
        };
        // Held by shared pointer because the response is moved out only inside the task: if the
        // spawn fails, it is still whole for the direct finish below.
        auto held = std::make_shared<support::HttpResponse>(std::move(response));
        if (!support::run_guarded(kTarget, "handing a relayed call over", [&] {
                support::spawn([finish, held] { finish(std::move(*held)); });
            })) {
            finish(std::move(*held));  // the reply must not be lost
        }
    });
}

}  // namespace loopback
