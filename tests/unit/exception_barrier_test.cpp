#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/app_log.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/runtime.h"

using namespace std::chrono_literals;

namespace {

struct ErrorLines {
    ErrorLines() {
        previous = support::set_log_sink(
            [this](support::LogLevel level, std::string_view target, std::string_view message) {
                if (level == support::LogLevel::Error) {
                    std::lock_guard g(m);
                    lines.push_back(std::string(target) + " " + std::string(message));
                }
            });
    }
    ~ErrorLines() { support::set_log_sink(previous); }
    std::vector<std::string> snapshot() {
        std::lock_guard g(m);
        return lines;
    }
    support::LogSink previous;
    std::mutex m;
    std::vector<std::string> lines;
};

}  // namespace

// A task that throws is logged once; the pool and the program go on.
TEST(ExceptionBarrier, PoolTasks) {
    ErrorLines log;
    support::spawn([] { throw std::runtime_error("task boom"); });
    support::spawn_after(1ms, [] { throw 42; });
    std::promise<void> later;
    support::spawn_after(50ms, [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    auto lines = log.snapshot();
    EXPECT_EQ(lines,
              (std::vector<std::string>{"app_lib::runtime task failed: task boom",
                                        "app_lib::runtime timed task failed: unknown exception"}));
}

// Callbacks run inside libcurl: a throw there ends that call with a transfer error, and the
// client serves the next call.
TEST(ExceptionBarrier, HttpClientCallbacks) {
    ErrorLines log;
    testsupport::FakeHttpServer server;
    server.route("/x", testsupport::FakeResponse::text(200, "hello"));
    auto client = support::HttpClient::create().value();

    support::HttpRequest request;
    request.url = server.url("/x");
    request.on_body = [](std::string_view) -> bool { throw std::runtime_error("reader boom"); };
    auto r = client->perform(request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.failure, support::HttpFailure::Other);
    EXPECT_EQ(r.error, "reading the reply failed");

    support::HttpRequest plain;
    plain.url = server.url("/x");
    client->perform_async(plain,
                          [](support::HttpResponse) { throw std::runtime_error("done boom"); });
    for (int i = 0; i < 1000 && log.snapshot().size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(client->perform(plain).body, "hello");
    auto lines = log.snapshot();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "app_lib::http_client reading a reply body failed: reader boom",
                         "app_lib::http_client an HTTP completion failed: done boom"}));
}
