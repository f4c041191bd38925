#pragma once
// The request guards in front of the whole loopback API. Each looks only at the method and the
// headers, never at the body, and answers a refusal with a bare status.
#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

namespace loopback_security {

using RequestHeader = boost::beast::http::request_header<>;
using Refusal = std::optional<boost::beast::http::status>;

// The header's value when every byte is a tab or printable ASCII; only the first of a name counts.
std::optional<std::string_view> header_text(const RequestHeader& req, boost::beast::http::field f);

// 127.0.0.1:8765 or localhost:8765, ignoring surrounding white space and ASCII case.
bool is_allowed_host(std::string_view host);

// 403 unless the Host names this server.
Refusal require_loopback_host(const RequestHeader& req);
// 403 when a browser says the request comes from a page: an Origin other than this server's, or
// a Sec-Fetch-Site other than "none" or "same-origin". The mod sends neither header.
Refusal require_same_origin(const RequestHeader& req);
// 415 for a POST whose Content-Type does not begin with "application/json".
Refusal require_json_body(const RequestHeader& req);

// The guards in the order they run.
Refusal check_request(const RequestHeader& req);

}  // namespace loopback_security
