/*
 * Decides from the method and headers whether a request may go on. check_request runs three
 * independent guards and returns the first refusal; an empty Refusal means pass. Nothing is stored
 * between calls.
 */
#include "loopback_security/loopback_security.h"

#include <string>

#include "support/text.h"

namespace loopback_security {

namespace http = boost::beast::http;

std::optional<std::string_view> header_text(const RequestHeader& req, http::field f) {
    auto it = req.find(f);
    if (it == req.end()) {
        return std::nullopt;
    }
    // The view points into the request's own header storage, so it must not outlive req or a
    // change to its fields.
    std::string_view v(it->value().data(), it->value().size());
    for (unsigned char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) {
            return std::nullopt;
        }
    }
    return v;
}

bool is_allowed_host(std::string_view host) {
    std::string h = support::trim(host);
    for (char& c : h) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return h == "127.0.0.1:8765" || h == "localhost:8765";
}

Refusal require_loopback_host(const RequestHeader& req) {
    if (is_allowed_host(header_text(req, http::field::host).value_or(""))) {
        return std::nullopt;
    }
    return http::status::forbidden;
}

Refusal require_same_origin(const RequestHeader& req) {
    // Presence is tested separately because header_text returns nothing both for an absent header
    // and for one with a disallowed byte; the first passes here, the second gets 403.
    if (req.find(http::field::origin) != req.end()) {
        auto origin = header_text(req, http::field::origin);
        if (!origin || (*origin != "http://127.0.0.1:8765" && *origin != "http://localhost:8765")) {
            return http::status::forbidden;
        }
    }
    auto site_it = req.find("Sec-Fetch-Site");
    if (site_it != req.end()) {
        std::string_view site(site_it->value().data(), site_it->value().size());
        if (site != "none" && site != "same-origin") {
            return http::status::forbidden;
        }
    }
    return std::nullopt;
}

Refusal require_json_body(const RequestHeader& req) {
    if (req.method() != http::verb::post) {
        return std::nullopt;
    }
    auto type = header_text(req, http::field::content_type);
    // The prefix is 16 characters and case-sensitive: "application/json; charset=utf-8" passes,
    // "Application/JSON" gets 415.
    if (!type || type->substr(0, 16) != "application/json") {
        return http::status::unsupported_media_type;
    }
    return std::nullopt;
}

Refusal check_request(const RequestHeader& req) {
    // Order decides the status: a POST with both a foreign Host and a wrong type gets 403, not
    // 415.
    for (auto guard : {require_loopback_host, require_same_origin, require_json_body}) {
        if (auto refusal = guard(req)) {
            return refusal;
        }
    }
    return std::nullopt;
}

}  // namespace loopback_security
