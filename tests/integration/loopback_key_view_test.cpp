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

TEST(LoopbackKeyView, AHangingCredentialStoreStallsNoOtherRoute) {
    testsupport::ScopedEnv os_store("DRAVEX_QWISP_TEST_KEYRING", std::nullopt);
    testsupport::HeldCredentialStore held;
    held.set("xai_api_key", "xai-stored");
    settings::SecretStore secrets{{"dravex-qwisp", [&] { return held.open(); }, [] {}, nullptr}};
    testsupport::FakeHttpServer upstream([](const testsupport::FakeRequest&) {
        return testsupport::FakeResponse::text(200,
                                               R"({"choices":[{"message":{"content":"ok"}}]})");
    });
    loopbacktest::RecordingProxyEvents events;

    auto services = std::make_shared<loopback::Services>();
    services->proxy_events = &events;
    services->upstream_url = upstream.url("/v1/chat/completions");
    services->secrets = &secrets;
    auto client = support::HttpClient::create();
    ASSERT_TRUE(client.ok());
    loopback::LoopbackState state{std::move(client).value(),
                                  std::make_shared<loopbacktest::FakeVoiceControl>(), services};
    auto server = loopback::LoopbackServer::start(0, state);
    ASSERT_TRUE(server.ok());
    const uint16_t port = (*server)->port();

    // More waiting requests than the server has I/O threads.
    std::vector<std::unique_ptr<Connection>> health;
    for (int i = 0; i < 4; ++i) {
        health.push_back(std::make_unique<Connection>(port));
        health.back()->send(request_bytes("GET", "/health"));
    }
    Connection proxy(port);
    proxy.send(request_bytes("POST", "/", R"({"api_key":"__desktop__","messages":[]})"));
    while (held.reads_started() == 0) {
        std::this_thread::yield();
    }

    for (int i = 0; i < 3; ++i) {
        auto poll = loopbacktest::exchange(port, request_bytes("GET", "/api/prompt/pending"));
        ASSERT_TRUE(poll) << "the mod's poll was not answered while the store hung";
        EXPECT_EQ(poll->status, 200u);
    }
    EXPECT_EQ(upstream.request_count(), 0u);

    held.release();
    for (auto& c : health) {
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find(R"("api_key_configured":true)"), std::string::npos) << r->body;
    }
    auto relayed = proxy.read();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->status, 200u);
    ASSERT_EQ(upstream.request_count(), 1u);
    EXPECT_EQ(upstream.requests()[0].header("Authorization"), "Bearer xai-stored");
    EXPECT_EQ(held.reads_started(), 1) << "one read serves every request";
    (*server)->shutdown();
}
