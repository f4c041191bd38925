/*
 * Runs the speech model download against an HTTP server inside the test process and checks the
 * files left on disk, the requests sent, the progress events and the state message. The fixture
 * points the app's data folder at a temporary directory, and ensure() hands the server's address,
 * the expected digest and the limits to the code under test. Server handlers script the faults;
 * the requests the server recorded show whether a download was continued, restarted or skipped.
 * Two tests at the end use no server and cover progress rounding and the choice of source.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <csignal>
#include <functional>

#include "platform/fs.h"
#include "support/clock.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/voice_fakes.h"
#include "support/voice_models.h"
#include "voice/model.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using voice::model::ModelSource;

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// The pattern must not repeat every 256 bytes, or data joined at a wrong offset could pass
// unnoticed. i * 7 alone would repeat; i / 251 shifts it, so byte 0 is 0 while byte 256 is 1792 +
// 1, which is 1 modulo 256.
std::string model_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(i * 7 + i / 251);
    }
    return s;
}

FakeResponse whole(const std::string& body) {
    FakeResponse r;
    r.body = body;
    return r;
}

// The Range header of every request the server saw ("" for none).
std::vector<std::string> ranges_asked(const FakeHttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
        out.push_back(r.header("range").value_or(""));
    }
    return out;
}

class VoiceModelDownload : public ::testing::Test {
  protected:
    // The default limit, 1,048,576 bytes, is well above the 200,000 of body, so the limit comes
    // into play just where a test passes its own.
    support::Result<fs::path> ensure(const std::string& url, std::string digest,
                                     uint64_t max_bytes = 1 << 20,
                                     std::chrono::seconds stall = voice::model::kStallTimeout) {
        return voice::model::ensure_model(
            app, voice_state, ModelSource{url, std::move(digest), max_bytes, true, stall});
    }
    bool model_exists() const { return fs::exists(voice::model::model_path()); }
    bool part_exists() const { return fs::exists(voice::model::partial_path()); }
    // Compared as a whole, so that a failure does not print 200 kB.
    bool model_is(const std::string& bytes) const {
        return platform::read_file(voice::model::model_path()).value_or("") == bytes;
    }
    // A file that cannot be read compares as an empty string, so an expected "" is met by a
    // missing partial file as well as by an empty one.
    bool part_is(const std::string& bytes) const {
        return platform::read_file(voice::model::partial_path()).value_or("") == bytes;
    }
    void write_part(const std::string& bytes) {
        ASSERT_TRUE(platform::create_dirs(voice::model::partial_path().parent_path()).ok());
        ASSERT_TRUE(platform::write_file(voice::model::partial_path(), bytes).ok());
    }

    // The order of these members matters: data must exist before data_dir reads its path, and
    // clock before voice_state takes it. Destruction runs the other way, so data_dir ends before
    // data.
    testsupport::TempDir data;
    testsupport::ScopedEnv data_dir{"DRAVEX_QWISP_APP_DATA_DIR", data.path().string()};
    support::FakeClock clock;
    voice::state::VoiceStateStore voice_state{clock};
    voicetest::FakeApp app;
    const std::string body = model_bytes(200'000);
};

TEST_F(VoiceModelDownload, DownloadsChecksAndMovesTheModelIntoPlace) {
    // A real model this time: the one in place is checked for its layout before it is used.
    const std::string tiny = *platform::read_file(voicetest::tiny_model());
    FakeHttpServer server([&](const FakeRequest&) { return whole(tiny); });
    // The expected digest may be written in capitals.
    std::string digest = sha256_hex(tiny);
    for (char& c : digest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto r = ensure(server.url("/ggml-base.en.bin"), digest, 64 << 20);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, voice::model::model_path());
    EXPECT_TRUE(model_is(tiny));
    EXPECT_FALSE(part_exists());

    auto progress = app.payloads("voice-model-progress");
    // At least one percentage must come before the final 100. ASSERT also keeps back() below from
    // being called on an empty list.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.back(), "100");
    for (size_t i = 0; i + 1 < progress.size(); ++i) {
        EXPECT_LE(std::stoi(progress[i]), 99);
        EXPECT_LE(std::stoi(progress[i]), std::stoi(progress[i + 1]));
    }
    EXPECT_EQ(voice_state.snapshot().message, "Downloading speech model (100%)…");

    // A genuine model is used as it is.
    app.clear_events();
    ASSERT_TRUE(ensure(server.url("/ggml-base.en.bin"), digest, 64 << 20).ok());
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(app.payloads("voice-model-progress"), std::vector<std::string>{"100"});
}

// A chunked reply carries no Content-Length, so there is no total to take a percentage of, and the
// sole event is the 100 at the end.
TEST_F(VoiceModelDownload, ReplyWithoutLengthShowsOnlyTheCompletion) {
    FakeResponse no_length = whole(body);
    no_length.framing = FakeResponse::Framing::Chunked;
    FakeHttpServer server([&](const FakeRequest&) { return no_length; });
    ASSERT_TRUE(ensure(server.url("/m"), sha256_hex(body)).ok());
    EXPECT_EQ(app.payloads("voice-model-progress"), std::vector<std::string>{"100"});
}

// The seven bytes in place fail the check and one download replaces them. The new bytes are a
// pattern and not a real model, so a fresh download is accepted without a model's layout.
TEST_F(VoiceModelDownload, ModelWithTheWrongDigestIsReplaced) {
    ASSERT_TRUE(platform::create_dirs(voice::model::model_path().parent_path()).ok());
    ASSERT_TRUE(platform::write_file(voice::model::model_path(), "corrupt").ok());
    FakeHttpServer server([&](const FakeRequest&) { return whole(body); });
    ASSERT_TRUE(ensure(server.url("/m"), sha256_hex(body)).ok());
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(model_is(body));
}

// The rows share one data folder. A partial file left by one row would make the next ask for a
// range, so /broken, which leaves 1000 bytes, comes last.
TEST_F(VoiceModelDownload, FailuresLeaveNoModel) {
    FakeHttpServer server([&](const FakeRequest& request) {
        if (request.path() == "/missing") {
            return FakeResponse::text(404, "no such model", "text/plain");
        }
        if (request.path() == "/redirect") {
            // /plain would serve the right bytes with the right digest, so if this redirect were
            // followed the download would succeed and the row would fail.
            FakeResponse r = FakeResponse::text(302, "");
            r.headers.emplace_back("Location", "/plain");
            return r;
        }
        FakeResponse r = whole(body);
        if (request.path() == "/broken") {
            // The header still declares 200,000 bytes, but the server closes after 1000, which the
            // client sees as a break.
            r.cut_after = 1000;
        }
        return r;
    });
    struct Case {
        std::string path;
        std::string digest;
        uint64_t max_bytes;
        std::string error;  // a prefix for texts that end in the HTTP client's own words
        bool exact;
        std::string part_left;
    };
    const Case cases[] = {
        {"/missing", sha256_hex(body), 1 << 20, "model download HTTP 404 Not Found", true, ""},
        {"/ok", sha256_hex("other"), 1 << 20, "downloaded model failed SHA-256 check", true, ""},
        {"/ok", sha256_hex(body), 1000,
         "model download interrupted: the reply is larger than 1000 bytes", true, ""},
        // Redirects go to https only.
        {"/redirect", sha256_hex(body), 1 << 20, "model download failed: ", false, ""},
        // What arrived before the break is kept for the next attempt to continue.
        {"/broken", sha256_hex(body), 1 << 20, "model download interrupted: ", false,
         body.substr(0, 1000)},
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
        EXPECT_TRUE(part_is(c.part_left)) << c.path;
    }
    // Five rows and five requests also show that a failed download is not retried within the same
    // call.
    EXPECT_EQ(server.request_count(), 5u);  // the redirect was not followed
}

TEST_F(VoiceModelDownload, InterruptedDownloadContinuesWhereItStopped) {
    std::atomic<int> replies{0};
    FakeHttpServer server([&](const FakeRequest& request) {
        // The first request has no Range header and gets the whole body, cut after 120,000 bytes;
        // the second gets a 206 with the remaining 80,000.
        FakeResponse r = FakeHttpServer::range_reply(request, body);
        if (replies++ == 0) {
            r.cut_after = 120'000;
        }
        return r;
    });
    auto first = ensure(server.url("/m"), sha256_hex(body));
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(part_is(body.substr(0, 120'000)));

    app.clear_events();
    auto second = ensure(server.url("/m"), sha256_hex(body));
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(model_is(body));
    EXPECT_FALSE(part_exists());
    EXPECT_EQ(ranges_asked(server), (std::vector<std::string>{"", "bytes=120000-"}));
    // Progress counts the whole file, so the continuation starts past the bytes it already had.
    auto progress = app.payloads("voice-model-progress");
    ASSERT_FALSE(progress.empty());
    // 120,000 of 200,000 bytes is 60%, so a first value below 60 would mean that the count began
    // again at zero.
    EXPECT_GE(std::stoi(progress.front()), 60);
    EXPECT_EQ(progress.back(), "100");
}

// Each row starts with a partial file and checks the Range headers sent, the outcome, and that no
// partial file remains. A "" in ranges is a second request without a Range header, made when the
// first answer could not be joined to the file.
TEST_F(VoiceModelDownload, PartialFileWhateverTheServerAnswersToTheRange) {
    // How the server answers "Range: bytes=<the partial file's size>-".
    const auto honours = [&](const FakeRequest& rq) {
        return FakeHttpServer::range_reply(rq, body);
    };
    const auto ignores = [&](const FakeRequest&) { return whole(body); };
    // This 206 agrees with itself (199,990 bytes from offset 10) but not with the 5000 asked for.
    // Appending it would misplace the bytes, so the client must compare the start and ask again
    // for the whole file.
    const auto wrong_start = [&](const FakeRequest& rq) {
        if (!rq.header("range")) {
            return whole(body);
        }
        FakeResponse r = whole(body.substr(10));
        r.status = 206;
        r.headers.emplace_back("Content-Range", "bytes 10-199999/200000");
        return r;
    };
    struct Case {
        const char* name;
        std::string part;
        std::function<FakeResponse(const FakeRequest&)> server;
        std::vector<std::string> ranges;
        std::string error;  // empty: the download succeeds
    };
    const Case cases[] = {
        {"continued", body.substr(0, 5000), honours, {"bytes=5000-"}, ""},
        {"whole file instead", body.substr(0, 5000), ignores, {"bytes=5000-"}, ""},
        {"already complete", body, honours, {"bytes=200000-"}, ""},
        {"longer than the file", body + "tail", honours, {"bytes=200004-", ""}, ""},
        {"another range", body.substr(0, 5000), wrong_start, {"bytes=5000-", ""}, ""},
        // The digest is taken over the whole file, so a stale start is caught.
        {"stale start",
         std::string(5000, 'x'),
         honours,
         {"bytes=5000-"},
         "downloaded model failed SHA-256 check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(voice::model::model_path());
        write_part(c.part);
        FakeHttpServer server(c.server);
        auto r = ensure(server.url("/m"), sha256_hex(body));
        EXPECT_EQ(ranges_asked(server), c.ranges);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_TRUE(model_is(body));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            EXPECT_FALSE(model_exists());
        }
        EXPECT_FALSE(part_exists());
    }
}

TEST_F(VoiceModelDownload, SlowLineIsWaitedForButAStallIsNot) {
    // The stall limit is one second here; the slow body takes about two and a half in all.
    FakeResponse slow = whole(body);
    // Ten pieces of 20,000 bytes with nine pauses take at least 2.25 seconds, beyond the
    // one-second limit in total, while a single gap is a quarter of it.
    slow.piece_size = body.size() / 10;
    slow.piece_delay = 250ms;
    // Stalled before the first byte: curl judges the speed over several seconds, so bytes
    // already received would only delay the verdict.
    FakeResponse stalls = whole(body);
    // The status line and headers go out, then no body: the reply has begun, hence "interrupted".
    // The silent reply below sends not even a status line, hence "failed".
    stalls.cut_after = 0;
    stalls.after_cut = FakeResponse::AfterCut::Hang;
    FakeResponse silent;
    silent.hang = true;

    struct Case {
        const char* name;
        FakeResponse response;
        std::string error_prefix;  // empty: the download succeeds
    };
    const Case cases[] = {
        {"slow but moving", slow, ""},
        {"stops moving", stalls, "model download interrupted: "},
        {"never answers", silent, "model download failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(voice::model::model_path());
        fs::remove(voice::model::partial_path());
        // The server's destructor at the end of the pass wakes a reply that hangs, so the test
        // does not block on it.
        FakeHttpServer server([&](const FakeRequest&) { return c.response; });
        auto r = ensure(server.url("/m"), sha256_hex(body), 1 << 20, 1s);
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
        EXPECT_FALSE(model_exists());
    }
}

TEST_F(VoiceModelDownload, WhatIsPlantedAtThePartialFilesNameIsNeverFollowedNorInTheWay) {
    const fs::path part = voice::model::partial_path();
    const fs::path victim = data.path() / "victim";
    const fs::path nowhere = data.path() / "nowhere";
    ASSERT_TRUE(platform::write_file(victim, "keep me").ok());
    ASSERT_TRUE(platform::create_dirs(part.parent_path()).ok());
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // The planted folder holds another one, because an empty folder could be cleared with a plain
    // remove and would prove less.
    const Case cases[] = {
        {"a link to a file", [&] { fs::create_symlink(victim, part); }},
        {"a link to nowhere", [&] { fs::create_symlink(nowhere, part); }},
        {"a folder", [&] { fs::create_directories(part / "inside"); }},
    };
    FakeHttpServer server([&](const FakeRequest&) { return whole(body); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(voice::model::model_path());
        c.plant();
        auto r = ensure(server.url("/m"), sha256_hex(body));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(model_is(body));
        // symlink_status looks at the name itself. A plain exists(part) follows links and would
        // report false for a link to nowhere that was still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        // An unchanged victim, and no file at nowhere, show that nothing was written through
        // either link.
        EXPECT_EQ(*platform::read_file(victim), "keep me");
        EXPECT_FALSE(fs::exists(nowhere));
    }
}

// The page says only "try again": what stands in the way is moved aside, and why a download
// failed is in the log.
TEST_F(VoiceModelDownload, AFolderAtTheModelsNameIsMovedAsideAndFailuresAreLogged) {
    testsupport::LogCapture log;
    const fs::path model = voice::model::model_path();
    // The inner folder serves as a mark: finding it later shows that the folder was moved with its
    // contents, not made anew.
    fs::create_directories(model / "inside");
    FakeHttpServer server([&](const FakeRequest&) { return whole(body); });
    auto r = ensure(server.url("/m"), sha256_hex(body));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(model_is(body));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(model.parent_path())) {
        if (e.path().filename().string().rfind("ggml-base.en.bin.aside-", 0) == 0) {
            aside.push_back(e.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_directory(aside.front() / "inside"));
    EXPECT_EQ(log.count("WARN app_lib::voice::model a folder at the speech model's name was moved "
                        "aside to " +
                        aside.front().filename().string()),
              1u);

#ifndef _WIN32  // the file-size limit stands in for a full disk
    fs::remove(model);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Lowers the soft limit alone; the hard limit stays as it was, so the process may raise the
    // soft one again.
    struct rlimit tight = old;
    tight.rlim_cur = 4096;
    // Writing past the limit raises SIGXFSZ, which by default ends the process. When it is
    // ignored, the write fails with EFBIG instead, whose text is the "File too large" expected
    // below.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);  // only the download writes a file meanwhile
    r = ensure(server.url("/m"), sha256_hex(body));
    // Lifted before r is examined, since a failed ASSERT returns at once and would leave the limit
    // on for whatever runs next.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        log.count("WARN app_lib::voice::model speech model not ready: model download stopped: "
                  "the partial file could not be written: File too large"),
        1u)
        << r.error();
    ASSERT_TRUE(ensure(server.url("/m"), sha256_hex(body)).ok());
    EXPECT_TRUE(model_is(body));
#endif
}

TEST_F(VoiceModelDownload, UnreachableServer) {
    std::string url;
    {
        // Lives just long enough to yield a port. Its destructor closes the listener, so the
        // download finds nobody listening there.
        FakeHttpServer closed;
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
    // The running sums are 300, 600, 900 and 1000 of 1000. The page gets 30, 60, 90 and then 99,
    // as on_chunk stops short of 100; the state goes down to the nearest ten, so its last message
    // stays at 90%.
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
    // Set for all rows. Those that fall back to the built-in address must fall back to the
    // built-in digest too, so this variable has no effect without an accepted address.
    testsupport::ScopedEnv sha("DRAVEX_QWISP_TEST_MODEL_SHA256", digest);
    for (const auto& c : cases) {
        testsupport::ScopedEnv url("DRAVEX_QWISP_TEST_MODEL_URL", c.url);
        auto source = voice::model::model_source();
        EXPECT_EQ(source.url, c.expected_url);
        EXPECT_EQ(source.sha256, c.expected_digest);
        // True just where the override was taken, as in the first row; the built-in source keeps
        // plain http off.
        EXPECT_EQ(source.plain_http, c.url && c.expected_url == *c.url);
        EXPECT_EQ(source.max_body_bytes, 2 * voice::model::kModelBytes);
    }
}

}  // namespace
