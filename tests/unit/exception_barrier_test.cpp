#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/guard.h"
#include "support/barrier.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/runtime.h"
#include "support/thread.h"
#include "support/voice_fakes.h"

using namespace std::chrono_literals;

using voicetest::LogRecorder;

// A task that throws is logged once; the pool and the program go on.
TEST(ExceptionBarrier, PoolTasks) {
    LogRecorder log;
    support::spawn([] { throw std::runtime_error("task boom"); });
    support::spawn_after(1ms, [] { throw 42; });
    ASSERT_TRUE(voicetest::eventually([&] { return log.lines().size() >= 2; }));
    std::promise<void> next;
    support::spawn([&] { next.set_value(); });
    ASSERT_EQ(next.get_future().wait_for(10s), std::future_status::ready);
    auto lines = log.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ERROR app_lib::runtime task failed: task boom",
                         "ERROR app_lib::runtime timed task failed: unknown exception"}));
}

// A started thread runs under the barrier and is joined by its owner: the line is in the log as
// soon as the owner lets the thread go.
TEST(ExceptionBarrier, StartedThreads) {
    LogRecorder log;
    for (std::size_t stack : {std::size_t{0}, std::size_t{8} << 20}) {
        auto t = support::start_thread(
            "boom", [] { throw std::runtime_error("thread boom"); }, stack);
        ASSERT_TRUE(t.ok()) << t.error();
    }
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"ERROR app_lib::thread thread boom failed: thread boom",
                                        "ERROR app_lib::thread thread boom failed: thread boom"}));
}

// Callbacks run inside libcurl: a throw there ends that call with a transfer error, and the
// client serves the next call.
TEST(ExceptionBarrier, HttpClientCallbacks) {
    LogRecorder log;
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
    ASSERT_TRUE(voicetest::eventually([&] { return log.lines().size() >= 2; }));
    EXPECT_EQ(client->perform(plain).body, "hello");
    auto lines = log.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ERROR app_lib::http_client reading a reply body failed: reader boom",
                         "ERROR app_lib::http_client an HTTP completion failed: done boom"}));
}

// Every barrier, the shell's included, logs one line and gives the operation one text, in one
// wording.
TEST(ExceptionBarrier, OneWordingForEveryBarrier) {
    LogRecorder log;
    EXPECT_EQ(shell::guarded("command probe", [] { throw std::runtime_error("boom"); }),
              "command probe failed: boom");
    EXPECT_EQ(support::guarded("app_lib::x", "a step", [] { throw 42; }),
              "a step failed: unknown exception");
    EXPECT_EQ(shell::guarded("a quiet step", [] {}), std::nullopt);
    EXPECT_TRUE(support::run_guarded("app_lib::x", "a quiet step", [] {}));
    try {
        throw std::runtime_error("caught");
    } catch (...) {
        EXPECT_EQ(shell::note_escaped("a callback"), "a callback failed: caught");
    }
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"ERROR app_lib::shell command probe failed: boom",
                                        "ERROR app_lib::x a step failed: unknown exception",
                                        "ERROR app_lib::shell a callback failed: caught"}));
}
