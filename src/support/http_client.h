#pragma once
// The shared libcurl HTTP client: one transfer thread drives every call, so connections are pooled
// and reused, and a slow upstream never holds a caller's thread unless the caller chooses to wait.
// Never verbose (it would log the Authorization header); redirects are not followed; TLS is
// verified.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace support {

struct HttpClientSettings {
    // Whole call, from connecting to the last byte of the reply.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    std::chrono::seconds keepalive_idle = std::chrono::seconds(30);
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;
    std::optional<std::chrono::milliseconds> timeout;  // replaces the client's for this call
    // Streams the reply body instead of collecting it; returning false aborts the call.
    std::function<bool(std::string_view)> on_body;
};

enum class HttpFailure { None, Timeout, Other };

struct HttpResponse {
    // Set once the reply's status line and headers arrived.
    std::optional<uint16_t> status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    HttpFailure failure = HttpFailure::None;
    std::string error;  // the client's error text when failure is set

    bool ok() const { return failure == HttpFailure::None && status.has_value(); }
};

class HttpClient {
  public:
    // Fails with a text beginning "http client" when libcurl cannot be set up.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Calls done on the client's transfer thread; it must not block.
    void perform_async(HttpRequest request, std::function<void(HttpResponse)> done);
    // Blocks the calling thread until the call ends; never call it on a server I/O thread.
    HttpResponse perform(HttpRequest request);

    const HttpClientSettings& settings() const { return settings_; }
    // How often the transfer thread woke: with no call open it sleeps until the next one.
    uint64_t wakeups() const;

    struct Impl;

  private:
    explicit HttpClient(HttpClientSettings settings);
    HttpClientSettings settings_;
    std::shared_ptr<Impl> impl_;  // shared with the transfer thread
};

}  // namespace support
