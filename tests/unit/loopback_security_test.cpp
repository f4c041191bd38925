/*
 * Checks the guards on a request header: the host, then the page the request comes from, then for
 * a POST the content type. check_request gives the status to refuse with, or nullopt to let the
 * request pass. The request helper builds the headers in memory, so no server is needed.
 */
#include <gtest/gtest.h>

#include "loopback_security/loopback_security.h"

namespace http = boost::beast::http;
using loopback_security::RequestHeader;

namespace {

// insert adds a field even if the name is there already, where set would replace it. The case with
// two Host fields needs both, in the order given.
RequestHeader request(http::verb method, std::vector<std::pair<std::string, std::string>> fields) {
    RequestHeader req;
    req.method(method);
    req.target("/");
    for (auto& [name, value] : fields) {
        req.insert(name, value);
    }
    return req;
}

}  // namespace

// Letter case and surrounding spaces or tabs do not matter, but the port does: a bare name, port
// 8766 and a dot after the port are all refused.
TEST(LoopbackSecurity, AllowedHosts) {
    for (const char* host : {"127.0.0.1:8765", "localhost:8765", "LocalHost:8765", "LOCALHOST:8765",
                             " \t127.0.0.1:8765\t "}) {
        EXPECT_TRUE(loopback_security::is_allowed_host(host)) << host;
    }
    for (const char* host : {"", "127.0.0.1", "localhost", "127.0.0.1:8766", "[::1]:8765",
                             "127.0.0.1:8765.", "example:8765"}) {
        EXPECT_FALSE(loopback_security::is_allowed_host(host)) << host;
    }
}

// The guard that fails first gives the status, which is how the cases show the order: a POST with
// a wrong host and no content type gets 403, not 415, and so does one with a foreign origin. GET
// and DELETE pass without a JSON type. For POST the start of the type is compared, case included:
// jsonl passes here, although is_json_media_type refuses it, and application/jso is one byte
// short.
TEST(LoopbackSecurity, GuardsRunInOrder) {
    using V = http::verb;
    const std::string host = "127.0.0.1:8765";
    struct Case {
        const char* name;
        RequestHeader req;
        std::optional<http::status> want;
    } cases[] = {
        {"no host", request(V::get, {}), http::status::forbidden},
        {"non-ASCII host", request(V::get, {{"Host", "127.0.0.1:8765\x80"}}),
         http::status::forbidden},
        {"host beats content type", request(V::post, {{"Host", "example:8765"}}),
         http::status::forbidden},
        {"only the first host counts", request(V::get, {{"Host", "example:8765"}, {"Host", host}}),
         http::status::forbidden},
        {"post json", request(V::post, {{"Host", host}, {"Content-Type", "application/json"}}),
         std::nullopt},
        {"post json charset",
         request(V::post, {{"Host", host}, {"Content-Type", "application/json;charset=utf-8"}}),
         std::nullopt},
        {"post jsonl passes here",
         request(V::post, {{"Host", host}, {"Content-Type", "application/jsonl"}}), std::nullopt},
        {"post capitals", request(V::post, {{"Host", host}, {"Content-Type", "Application/JSON"}}),
         http::status::unsupported_media_type},
        {"post 15 bytes", request(V::post, {{"Host", host}, {"Content-Type", "application/jso"}}),
         http::status::unsupported_media_type},
        {"post form",
         request(V::post, {{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded"}}),
         http::status::unsupported_media_type},
        {"post none", request(V::post, {{"Host", host}}), http::status::unsupported_media_type},
        {"get none", request(V::get, {{"Host", host}}), std::nullopt},
        {"delete text", request(V::delete_, {{"Host", host}, {"Content-Type", "text/plain"}}),
         std::nullopt},
        // A page in the user's browser, not the mod.
        {"foreign origin", request(V::get, {{"Host", host}, {"Origin", "https://evil.example"}}),
         http::status::forbidden},
        {"null origin", request(V::get, {{"Host", host}, {"Origin", "null"}}),
         http::status::forbidden},
        {"own origin", request(V::get, {{"Host", host}, {"Origin", "http://localhost:8765"}}),
         std::nullopt},
        {"cross site", request(V::get, {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}),
         http::status::forbidden},
        {"same site", request(V::get, {{"Host", host}, {"Sec-Fetch-Site", "same-site"}}),
         http::status::forbidden},
        {"typed url", request(V::get, {{"Host", host}, {"Sec-Fetch-Site", "none"}}), std::nullopt},
        {"origin before content type",
         request(V::post, {{"Host", host}, {"Origin", "https://evil.example"}}),
         http::status::forbidden},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback_security::check_request(c.req), c.want) << c.name;
    }
}
