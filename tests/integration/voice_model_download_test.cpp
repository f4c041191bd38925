#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "support/clock.h"
#include "support/fs.h"
#include "support/temp_dir.h"
#include "support/voice_fakes.h"
#include "support/voice_http_server.h"
#include "voice/model.h"

namespace {

namespace fs = std::filesystem;
using voice::model::ModelSource;
using voicetest::HttpReply;
using voicetest::HttpServer;

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string model_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(i * 7 + i / 251);
    }
    return s;
}

class VoiceModelDownload : public ::testing::Test {
  protected:
    support::Result<fs::path> ensure(const std::string& url, std::string digest,
                                     uint64_t max_bytes = 1 << 20) {
        return voice::model::ensure_model(app, voice_state,
                                          ModelSource{url, std::move(digest), max_bytes, true});
    }
    bool model_exists() const { return fs::exists(voice::model::model_path()); }
    bool part_exists() const { return fs::exists(voice::model::partial_path()); }

    testsupport::TempDir data;
    testsupport::ScopedEnv data_dir{"DRAVEX_QWISP_APP_DATA_DIR", data.path().string()};
    support::FakeClock clock;
    voice::state::VoiceStateStore voice_state{clock};
    voicetest::FakeApp app;
    const std::string body = model_bytes(200'000);
};

TEST_F(VoiceModelDownload, DownloadsChecksAndMovesTheModelIntoPlace) {
    HttpServer server([&](const std::string&) { return HttpReply{.body = body}; });
    // The expected digest may be written in capitals.
    std::string digest = sha256_hex(body);
    for (char& c : digest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto r = ensure(server.url("/ggml-base.en.bin"), digest);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, voice::model::model_path());
    EXPECT_EQ(*support::read_file(*r), body);
    EXPECT_FALSE(part_exists());

    auto progress = app.payloads("voice-model-progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.back(), "100");
    for (size_t i = 0; i + 1 < progress.size(); ++i) {
        EXPECT_LE(std::stoi(progress[i]), 99);
        EXPECT_LE(std::stoi(progress[i]), std::stoi(progress[i + 1]));
    }
    EXPECT_EQ(voice_state.snapshot().message, "Downloading speech model (100%)…");

    // A genuine model is used as it is.
    app.clear_events();
    ASSERT_TRUE(ensure(server.url("/ggml-base.en.bin"), digest).ok());
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(app.payloads("voice-model-progress"), std::vector<std::string>{"100"});
}

TEST_F(VoiceModelDownload, ReplyWithoutLengthShowsOnlyTheCompletion) {
    HttpServer server(
        [&](const std::string&) { return HttpReply{.body = body, .send_length = false}; });
    ASSERT_TRUE(ensure(server.url("/m"), sha256_hex(body)).ok());
    EXPECT_EQ(app.payloads("voice-model-progress"), std::vector<std::string>{"100"});
}

TEST_F(VoiceModelDownload, ModelWithTheWrongDigestIsReplaced) {
    ASSERT_TRUE(support::create_dirs(voice::model::model_path().parent_path()).ok());
    ASSERT_TRUE(support::write_file(voice::model::model_path(), "corrupt").ok());
    HttpServer server([&](const std::string&) { return HttpReply{.body = body}; });
    ASSERT_TRUE(ensure(server.url("/m"), sha256_hex(body)).ok());
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(*support::read_file(voice::model::model_path()), body);
}

TEST_F(VoiceModelDownload, FailuresLeaveNoModelAndNoPartialFile) {
    HttpServer server([&](const std::string& path) -> HttpReply {
        if (path == "/missing") {
            return {.status = 404, .reason = "Not Found", .body = "no such model"};
        }
        if (path == "/broken") {
            return {.body = body.substr(0, 1000), .claimed_length = body.size()};
        }
        if (path == "/redirect") {
            return {.status = 302, .reason = "Found", .headers = {"Location: /plain"}};
        }
        return {.body = body, .send_length = false};
    });
    struct Case {
        std::string path;
        std::string digest;
        uint64_t max_bytes;
        std::string error;  // a prefix for texts that end in the HTTP client's own words
        bool exact;
    };
    const Case cases[] = {
        {"/missing", sha256_hex(body), 1 << 20, "model download HTTP 404 Not Found", true},
        {"/ok", sha256_hex("other"), 1 << 20, "downloaded model failed SHA-256 check", true},
        {"/ok", sha256_hex(body), 1000,
         "model download interrupted: the reply is larger than 1000 bytes", true},
        {"/broken", sha256_hex(body), 1 << 20, "model download interrupted: ", false},
        // Redirects go to https only.
        {"/redirect", sha256_hex(body), 1 << 20, "model download failed: ", false},
    };
    for (const auto& c : cases) {
        auto r = ensure(server.url(c.path), c.digest, c.max_bytes);
        ASSERT_FALSE(r.ok()) << c.path;
        if (c.exact) {
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        }
        EXPECT_EQ(
            voice::state::friendly_error(r.error()),
            "Could not download the speech model: check your internet connection and try again");
        EXPECT_FALSE(model_exists()) << c.path;
        EXPECT_FALSE(part_exists()) << c.path;
    }
    EXPECT_EQ(server.requests(), 5);  // the redirect was not followed
}

TEST_F(VoiceModelDownload, PartialFileLinkIsNotFollowed) {
    const fs::path victim = data.path() / "victim";
    ASSERT_TRUE(support::write_file(victim, "keep me").ok());
    ASSERT_TRUE(support::create_dirs(voice::model::partial_path().parent_path()).ok());
    fs::create_symlink(victim, voice::model::partial_path());
    HttpServer server([&](const std::string&) { return HttpReply{.body = body}; });

    auto r = ensure(server.url("/m"), sha256_hex(body));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), support::os_error_text(ELOOP));
    EXPECT_EQ(*support::read_file(victim), "keep me");
    EXPECT_FALSE(model_exists());
}

TEST_F(VoiceModelDownload, UnreachableServer) {
    std::string url;
    {
        HttpServer closed([](const std::string&) { return HttpReply{}; });
        url = closed.url("/m");
    }
    auto r = ensure(url, sha256_hex(body));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("model download failed: ", 0), 0u) << r.error();
    EXPECT_FALSE(part_exists());
}

TEST(VoiceModelProgress, StepsOfTenInTheStateAndEveryChunkOnThePage) {
    support::FakeClock clock;
    voice::state::VoiceStateStore voice_state{clock};
    voicetest::FakeApp app;
    voice::model::DownloadProgress progress(app, voice_state, 1000);
    std::vector<std::string> messages;
    for (uint64_t chunk : {300, 300, 300, 100}) {
        progress.on_chunk(chunk);
        messages.push_back(voice_state.snapshot().message);
    }
    EXPECT_EQ(app.payloads("voice-model-progress"),
              (std::vector<std::string>{"30", "60", "90", "99"}));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Downloading speech model (30%)…", "Downloading speech model (60%)…",
                            "Downloading speech model (90%)…", "Downloading speech model (90%)…"}));
}

TEST(VoiceModelSource, TestSeamsHonouredOnlyForLoopbackHttp) {
    const std::string digest(64, 'a');
    struct Case {
        std::optional<std::string> url;
        std::string expected_url;
        std::string expected_digest;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8123/m.bin", "http://127.0.0.1:8123/m.bin", digest},
        {"https://example.com/m.bin", voice::model::kModelUrl, voice::model::kModelSha256},
        {"http://10.0.0.1:80/m.bin", voice::model::kModelUrl, voice::model::kModelSha256},
        {std::nullopt, voice::model::kModelUrl, voice::model::kModelSha256},
    };
    testsupport::ScopedEnv sha("DRAVEX_QWISP_TEST_MODEL_SHA256", digest);
    for (const auto& c : cases) {
        testsupport::ScopedEnv url("DRAVEX_QWISP_TEST_MODEL_URL", c.url);
        auto source = voice::model::model_source();
        EXPECT_EQ(source.url, c.expected_url);
        EXPECT_EQ(source.sha256, c.expected_digest);
        EXPECT_EQ(source.plain_http, c.url && c.expected_url == *c.url);
        EXPECT_EQ(source.max_body_bytes, 2 * voice::model::kModelBytes);
    }
}

}  // namespace
