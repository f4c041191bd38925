#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support/fake_http_server.h"
#include "support/http_client.h"

using namespace std::chrono_literals;

// The transfer thread sleeps until there is work: between calls it never wakes, yet a new call,
// a call's own time limit and the client's end each still end the sleep.
TEST(HttpClient, SleepsUntilThereIsWork) {
    testsupport::FakeHttpServer server;
    server.route("/x", testsupport::FakeResponse::text(200, "hello"));
    testsupport::FakeResponse never;
    never.hang = true;
    server.route("/never", never);
    auto client = support::HttpClient::create().value();
    support::HttpRequest call;
    call.url = server.url("/x");
    ASSERT_EQ(client->perform(call).body, "hello");

    // Nothing happens while it rests, so there is no event to wait for: a while passes.
    std::this_thread::sleep_for(300ms);  // the end of the call's own round
    const uint64_t resting = client->wakeups();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(client->wakeups(), resting);

    EXPECT_EQ(client->perform(call).body, "hello");
    support::HttpRequest late;
    late.url = server.url("/never");
    late.timeout = 200ms;
    EXPECT_EQ(client->perform(late).failure, support::HttpFailure::Timeout);
    EXPECT_GT(client->wakeups(), resting);
}
