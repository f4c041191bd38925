#pragma once
// The one scripted HTTP/1.1 server of the tests and benchmarks, on 127.0.0.1 (a free port). It
// records every request and answers as the handler says, including the faults real peers show:
// bodies cut short or never finished, slow bodies, resets, replies that never come, and ranges.
// A thread per connection, keep-alive unless either side asks to close. Whatever hangs is
// released by stop() or the destructor.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct FakeRequest {
    std::string method;
    std::string target;                                        // as sent, query included
    std::string version;                                       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;                                          // de-chunked

    // The first header of that name (any case), if sent.
    std::optional<std::string> header(std::string_view name) const;
    std::string path() const;  // target without its query
};

struct FakeResponse {
    int status = 200;
    std::string reason;  // empty: the usual phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    enum class Framing { ContentLength, Chunked, UntilClose };
    Framing framing = Framing::ContentLength;
    // Content-Length to claim instead of the body's size (a body shorter than it is broken off).
    std::optional<size_t> declared_length;
    bool close = false;  // "Connection: close" and close after this reply

    // Faults.
    std::chrono::milliseconds delay{0};  // before the status line
    bool hang = false;                   // never answer; the connection stays open
    bool reset = false;                  // no answer: the connection is reset at once
    // Stop after this many body bytes, then do after_cut. A chunked body then never finishes.
    std::optional<size_t> cut_after;
    enum class AfterCut { Close, Reset, Hang };
    AfterCut after_cut = AfterCut::Close;
    // A slow body: written piece_size bytes at a time with piece_delay between pieces.
    size_t piece_size = 0;
    std::chrono::milliseconds piece_delay{0};

    static FakeResponse text(int status, std::string body,
                             std::string content_type = "application/json");
};

class FakeHttpServer {
  public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    // Without a handler every request gets 200 with an empty body (routes still apply).
    explicit FakeHttpServer(Handler handler = {});
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    void set_handler(Handler handler);
    // A fixed reply for one path; it wins over the handler.
    void route(std::string path, FakeResponse response);

    uint16_t port() const { return port_; }
    std::string base_url() const;                  // http://127.0.0.1:<port>
    std::string url(std::string_view path) const;  // base_url() + path

    std::vector<FakeRequest> requests() const;
    size_t request_count() const;
    size_t connection_count() const;  // connections accepted so far
    // Waits until at least n requests have arrived (or the time is up); true when they have.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

    // Closes the listener, releases every hanging reply, and joins all threads. Idempotent.
    void stop();

    // The reply of a server that honours a single "Range: bytes=a-" or "bytes=a-b" header with
    // 206 and Content-Range (416 when it starts past the end); 200 with the whole content for
    // no Range or any other form.
    static FakeResponse range_reply(const FakeRequest& request, const std::string& content);

  private:
    void accept_loop();
    void serve(int fd);
    bool answer(int fd, const FakeRequest& request, const FakeResponse& response);
    bool send_all(int fd, std::string_view data);
    // Sleeps, or returns false early when the server stops.
    bool pause(std::chrono::milliseconds d);
    void hang_until_stopped();
    bool stopping() const;

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    bool stopped_ = false;
    Handler handler_;
    std::map<std::string, FakeResponse> routes_;
    std::vector<FakeRequest> requests_;
    size_t connections_ = 0;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace testsupport
