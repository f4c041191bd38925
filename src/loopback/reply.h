#pragma once
// A loopback reply before it is framed: bare status, plain text or JSON.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace loopback {

struct Reply {
    unsigned status = 200;
    std::optional<std::string> content_type;  // none: no Content-Type header
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // after Content-Type, in order
    bool close = false;                                        // close the connection after it
};

inline constexpr const char* kTextType = "text/plain; charset=utf-8";
inline constexpr const char* kJsonType = "application/json";

inline Reply empty_reply(unsigned status) {
    return Reply{status, std::nullopt, "", {}, false};
}

inline Reply text_reply(unsigned status, std::string text) {
    return Reply{status, kTextType, std::move(text), {}, false};
}

// Compact, objects in key order.
inline Reply json_reply(unsigned status, const nlohmann::json& value) {
    return Reply{status,
                 kJsonType,
                 value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 {},
                 false};
}

inline Reply null_reply() {
    return json_reply(200, nullptr);
}

inline Reply error_reply(unsigned status, const std::string& text) {
    return json_reply(status, nlohmann::json{{"error", text}});
}

// A route that failed in a way it did not foresee (an exception).
inline Reply internal_error_reply() {
    return error_reply(500, "internal error");
}

}  // namespace loopback
