#include "loopback/proxy.h"

#include <limits>
#include <memory>

#include "event_log.h"
#include "settings.h"
#include "support/env.h"
#include "support/json_reader.h"
#include "support/runtime.h"
#include "support/text.h"
#include "support/uuid.h"

namespace loopback {

namespace json = support::json;

namespace {

const char* const kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
const char* const kConsoleOrigin = "https://console.x.ai";

class EventLogProxyEvents : public ProxyEvents {
  public:
    void submitted(const std::string& call_id, const std::string& prompt,
                   const std::optional<std::string>& prompt_id) override {
        log_upload::log_submitted(call_id, "game", prompt, prompt_id, call_id);
    }
    void outcome(const std::string& call_id, const std::string& prompt, bool success,
                 const std::string& message, const std::optional<std::string>& script_excerpt,
                 const std::optional<std::string>& prompt_id) override {
        log_upload::log_outcome(call_id, "game", prompt, success, message, script_excerpt,
                                prompt_id, call_id);
    }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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

// One JSON document, nesting bounded; nlohmann alone would recurse without limit.
std::optional<nlohmann::json> parse_document(std::string_view text) {
    if (std::holds_alternative<json::ParseError>(json::parse(text))) {
        return std::nullopt;
    }
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        return std::nullopt;
    }
    return doc;
}

struct Call {
    LoopbackState state;
    std::string call_id;
    std::string user_request;
    std::optional<std::string> prompt_id;
    std::function<void(Reply)> done;
};

void finish_call(const Call& call, support::HttpResponse response) {
    ProxyEvents& events = *call.state.services->proxy_events;
    const bool log = !call.user_request.empty();
    if (!response.status) {
        if (log) {
            events.outcome(call.call_id, call.user_request, false, response.error, std::nullopt,
                           call.prompt_id);
        }
        if (response.failure == support::HttpFailure::Timeout) {
            call.done(text_reply(504, kTimeoutText));
        } else {
            call.done(text_reply(502, "Failed to connect to Grok API: " + response.error));
        }
        return;
    }
    unsigned status = *response.status;
    std::string bytes = std::move(response.body);
    if (response.failure == support::HttpFailure::Timeout) {
        status = 504;
        bytes = kTimeoutText;
    } else if (response.failure != support::HttpFailure::None) {
        bytes.clear();
    }
    if (log) {
        std::string message = status == 200 ? std::string("proxy_ok") : support::utf8_lossy(bytes);
        events.outcome(call.call_id, call.user_request, status == 200, message,
                       reply_content(bytes), call.prompt_id);
    }
    Reply reply{status >= 100 && status <= 999 ? status : 502u,
                kJsonType,
                std::move(bytes),
                {{"Connection", "close"}},
                true};
    call.done(std::move(reply));
}

}  // namespace

ProxyEvents& event_log_proxy_events() {
    static EventLogProxyEvents events;
    return events;
}

std::string upstream_url() {
    if (auto test_url = support::loopback_test_url("DRAVEX_QWISP_TEST_XAI_URL")) {
        return *test_url;
    }
    return QWISP_XAI_URL;
}

std::string dechunk_body(std::string_view text) {
    if (text.empty() || hex_digit(text.front()) < 0) {
        return std::string(text);
    }
    std::string out;
    size_t pos = 0;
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
    const nlohmann::json& doc, const std::function<std::optional<std::string>()>& stored_key) {
    if (doc.is_object()) {
        auto it = doc.find("api_key");
        if (it != doc.end() && it->is_string()) {
            const auto& key = it->get_ref<const std::string&>();
            if (!key.empty() && key != "__desktop__") {
                return key;
            }
        }
    }
    return stored_key ? stored_key() : settings::secret_store().remembered_api_key();
}

std::string extract_user_request(const nlohmann::json& doc) {
    if (!doc.is_object()) {
        return "";
    }
    auto messages = doc.find("messages");
    if (messages == doc.end() || !messages->is_array() || messages->empty()) {
        return "";
    }
    const nlohmann::json* user = nullptr;
    for (const auto& m : *messages) {
        if (m.is_object()) {
            auto role = m.find("role");
            if (role != m.end() && role->is_string() && *role == "user") {
                user = &m;
                break;
            }
        }
    }
    if (user == nullptr) {
        return "";
    }
    std::string content;
    if (auto c = user->find("content"); c != user->end() && c->is_string()) {
        content = c->get<std::string>();
    }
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
    auto parsed = json::parse(bytes);
    const auto* doc = std::get_if<json::Value>(&parsed);
    if (doc == nullptr || doc->kind != json::Kind::Object) {
        return std::nullopt;
    }
    const json::Value* choices = doc->find("choices");
    if (choices == nullptr || choices->kind != json::Kind::Array || choices->items.empty()) {
        return std::nullopt;
    }
    const json::Value& first = choices->items.front();
    const json::Value* message = first.kind == json::Kind::Object ? first.find("message") : nullptr;
    const json::Value* content = message != nullptr && message->kind == json::Kind::Object
                                     ? message->find("content")
                                     : nullptr;
    if (content == nullptr || content->kind != json::Kind::String) {
        return std::nullopt;
    }
    std::string text = support::trim(content->text);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

void proxy_chat_completions(const LoopbackState& state, std::string body,
                            std::function<void(Reply)> done) {
    if (!support::is_valid_utf8(body)) {
        done(text_reply(400, "Invalid JSON"));
        return;
    }
    auto doc = parse_document(dechunk_body(body));
    if (!doc) {
        done(text_reply(400, "Invalid JSON"));
        return;
    }
    const Services& services = *state.services;
    auto key = api_key_for_request(*doc, [&services] { return stored_api_key(services); });
    if (!key || key->empty()) {
        done(text_reply(400, "API key required"));
        return;
    }

    auto call = std::make_shared<Call>();
    call->state = state;
    call->done = std::move(done);
    call->user_request = extract_user_request(*doc);
    call->call_id = support::uuid_v4();
    call->prompt_id = services.queue->active_prompt_id();
    if (call->prompt_id) {
        services.queue->set_call_id(call->call_id);
    }
    if (!call->user_request.empty()) {
        services.proxy_events->submitted(call->call_id, call->user_request, call->prompt_id);
    }

    if (doc->is_object()) {
        doc->erase("api_key");
    }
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
    request.body = doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The transfer thread only hands the result over; the event log is written on the run time.
    state.client->perform_async(std::move(request), [call](support::HttpResponse response) {
        support::spawn([call, response = std::move(response)]() mutable {
            finish_call(*call, std::move(response));
        });
    });
}

}  // namespace loopback
