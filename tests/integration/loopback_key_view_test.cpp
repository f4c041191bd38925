// The loopback server never waits on the credential store on its I/O threads: a keyring that
// hangs (waiting for the user to unlock it) delays only the requests that need the key.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "loopback/server.h"
#include "settings/secrets.h"
#include "support/fake_http_server.h"
#include "support/held_credential_store.h"
#include "support/loopback_harness.h"
#include "support/temp_dir.h"

using loopbacktest::Connection;
using loopbacktest::request_bytes;

namespace {

// A server whose key comes from secrets, relaying model calls to upstream_url.
support::Result<std::shared_ptr<loopback::LoopbackServer>> serve_with(
    settings::SecretStore& secrets, const std::string& upstream_url,
    loopbacktest::RecordingProxyEvents& events) {
    auto services = std::make_shared<loopback::Services>();
    // Services keeps plain pointers to the events recorder and the secret store, so both must
    // outlive the server. The tests declare them before the server, which makes them go out of
    // scope after it.
    services->proxy_events = &events;
    services->upstream_url = upstream_url;
    services->secrets = &secrets;
    auto client = support::HttpClient::create();
    if (!client.ok()) {
        return support::err(client.error());
    }
    loopback::LoopbackState state{std::move(client).value(),
                                  std::make_shared<loopbacktest::FakeVoiceControl>(), services};
    // Port 0 lets the system pick a free port, so tests can't collide on a fixed one; callers read
    // the real number back through port().
    return loopback::LoopbackServer::start(0, state);
}

}  // namespace

TEST(LoopbackKeyView, AHangingCredentialStoreStallsNoOtherRoute) {
    testsupport::ScopedEnv os_store("DRAVEX_QWISP_TEST_KEYRING", std::nullopt);
    testsupport::HeldCredentialStore held;
    held.set("xai_api_key", "xai-stored");
    // The opener lambda captures held by reference, so held has to be declared before secrets and
    // stay alive as long as the store may be opened.
    settings::SecretStore secrets{{"dravex-qwisp", [&] { return held.open(); }, [] {}, nullptr}};
    testsupport::FakeHttpServer upstream([](const testsupport::FakeRequest&) {
        return testsupport::FakeResponse::text(200,
                                               R"({"choices":[{"message":{"content":"ok"}}]})");
    });
    loopbacktest::RecordingProxyEvents events;
    auto server = serve_with(secrets, upstream.url("/v1/chat/completions"), events);
    ASSERT_TRUE(server.ok());
    const uint16_t port = (*server)->port();

    // More waiting requests than the server has I/O threads.
    std::vector<std::unique_ptr<Connection>> health;
    // The replies are deliberately left unread here. A health reply reports whether a key is
    // configured, so it waits for the store, and reading now would block the test before release()
    // is reached.
    for (int i = 0; i < 4; ++i) {
        health.push_back(std::make_unique<Connection>(port));
        health.back()->send(request_bytes("GET", "/health"));
    }
    // The "__desktop__" value in the body asks for the stored key: the upstream is later expected
    // to see "Bearer xai-stored" instead. This request therefore depends on the hung read too.
    Connection proxy(port);
    proxy.send(request_bytes("POST", "/", R"({"api_key":"__desktop__","messages":[]})"));
    // Polling may start only once a read is really in progress. Without this wait the polls below
    // could be answered before the store hangs, and the test would pass without proving anything.
    while (held.reads_started() == 0) {
        std::this_thread::yield();
    }

    // These exchanges must finish before release() is called, with five requests still pending. A
    // server that blocked its I/O threads on the keyring would have none left to answer them.
    for (int i = 0; i < 3; ++i) {
        auto poll = loopbacktest::exchange(port, request_bytes("GET", "/api/prompt/pending"));
        ASSERT_TRUE(poll) << "the mod's poll was not answered while the store hung";
        EXPECT_EQ(poll->status, 200u);
    }
    // The model call must not go out before its key is known.
    EXPECT_EQ(upstream.request_count(), 0u);

    // Everything read below depends on this release, so it has to come first.
    held.release();
    for (auto& c : health) {
        // Expecting true shows that the waiting requests got the result of the read, not a quick
        // "no key" answer given while the store hung.
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find(R"("api_key_configured":true)"), std::string::npos) << r->body;
    }
    auto relayed = proxy.read();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->status, 200u);
    ASSERT_EQ(upstream.request_count(), 1u);
    EXPECT_EQ(upstream.requests()[0].header("Authorization"), "Bearer xai-stored");
    // Requests that came while the first read hung shared one more.
    EXPECT_LE(held.reads_started(), 2) << "a hanging store holds one read at a time";
    (*server)->shutdown();
}

// The store is asked at every request: a key that another program stores, changes or removes
// counts from the next request on.
TEST(LoopbackKeyView, AKeyChangedOutsideCountsAtTheNextRequest) {
    testsupport::ScopedEnv os_store("DRAVEX_QWISP_TEST_KEYRING", std::nullopt);
    testsupport::HeldCredentialStore store;
    // Releasing up front keeps reads from hanging, since this test is about fresh values and not
    // about waiting.
    store.release();
    settings::SecretStore secrets{{"dravex-qwisp", [&] { return store.open(); }, [] {}, nullptr}};
    testsupport::FakeHttpServer upstream([](const testsupport::FakeRequest&) {
        return testsupport::FakeResponse::text(200, R"({"choices":[]})");
    });
    loopbacktest::RecordingProxyEvents events;
    auto server = serve_with(secrets, upstream.url("/v1/chat/completions"), events);
    ASSERT_TRUE(server.ok());
    Connection mod((*server)->port());  // one kept-alive connection, as the mod's
    // A null authorization marks a step where the call must be refused with 400 and nothing may
    // reach the upstream.
    const struct {
        std::optional<std::string> stored;  // none: the entry removed
        const char* configured;
        unsigned proxy_status;
        const char* authorization;
    } steps[] = {
        {"xai-first-key-1", "true", 200, "Bearer xai-first-key-1"},
        {"xai-second-key-2", "true", 200, "Bearer xai-second-key-2"},
        {"", "false", 400, nullptr},
        {std::nullopt, "false", 400, nullptr},
        {"xai-third-key-3", "true", 200, "Bearer xai-third-key-3"},
    };
    // Counts the calls that should have reached the upstream so far. Over the five steps it goes
    // 1, 2, 2, 2, 3.
    size_t relayed = 0;
    for (const auto& step : steps) {
        const std::string name = step.stored.value_or("(removed)");
        if (step.stored) {
            store.set("xai_api_key", *step.stored);
        } else {
            store.erase("xai_api_key");
        }
        mod.send(request_bytes("GET", "/health"));
        auto health = mod.read();
        ASSERT_TRUE(health) << name;
        EXPECT_NE(health->body.find(std::string(R"("api_key_configured":)") + step.configured),
                  std::string::npos)
            << name << ": " << health->body;
        // The model call uses a new connection at every step, while the health checks share one,
        // so a key change must show on both kinds.
        Connection call((*server)->port());
        call.send(request_bytes("POST", "/", R"({"api_key":"__desktop__","messages":[]})"));
        auto r = call.read();
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->status, step.proxy_status) << name << ": " << r->body;
        if (step.authorization != nullptr) {
            // The count grows only on steps that expect a relay, so a refused call that leaked
            // through earlier makes the next comparison fail. It is an ASSERT because back() below
            // needs at least one recorded request.
            ASSERT_EQ(upstream.request_count(), ++relayed) << name;
            EXPECT_EQ(upstream.requests().back().header("Authorization"), step.authorization)
                << name;
        }
    }
    // Checks the total once more, which would also catch a leak from a refused step at the end of
    // the table.
    EXPECT_EQ(upstream.request_count(), relayed);
    (*server)->shutdown();
}
