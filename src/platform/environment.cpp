/*
 * Filters environment values before use: env_text drops unset, empty and non-UTF-8 ones, and
 * loopback_test_url narrows the rest to local HTTP URLs.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "support/app_log.h"
#include "support/text.h"

namespace platform {

std::optional<std::string> env_text(const char* name) {
    auto v = environment_variable(name);
    if (!v || v->empty() || !support::is_valid_utf8(*v)) {
        return std::nullopt;
    }
    return v;
}

static bool is_loopback_http_url(const std::string& url) {
    for (const char* prefix : {"http://127.0.0.1:", "http://localhost:"}) {
        std::string p = prefix;
        if (url.rfind(p, 0) != 0) {
            continue;
        }
        size_t i = p.size();
        size_t digits = 0;
        while (i < url.size() && url[i] >= '0' && url[i] <= '9') {
            ++i, ++digits;
        }
        // The port must be 1 to 5 digits followed by the end or a slash, so ":80/x" passes while
        // ":80.example" and ":80@host" are refused.
        return digits > 0 && digits <= 5 && (i == url.size() || url[i] == '/');
    }
    return false;
}

std::optional<std::string> loopback_test_url(const char* name) {
    auto v = env_text(name);
    if (!v || !is_loopback_http_url(*v)) {
        return std::nullopt;
    }
    static std::mutex m;
    static std::set<std::string> logged;
    std::lock_guard g(m);
    // insert reports true for a name's first appearance, so later calls log nothing; the mutex
    // guards the shared set.
    if (logged.insert(name).second) {
        support::log_info("app_lib", std::string("test seam ") + name + " honoured: " + *v);
    }
    return v;
}

}  // namespace platform
