// The speech model is checked against its digest before whisper.cpp reads a byte of it, and
// stays loaded between recordings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/clock.h"
#include "support/fake_http_server.h"
#include "support/fs.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/voice_fakes.h"
#include "support/voice_models.h"
#include "voice/model.h"
#include "voice/pipeline.h"
#include "voice/ptt.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voice::model::kDamagedModelText;
using voice::pipeline::WarmModel;

const std::vector<float> kTwoSeconds(32000, 0.0f);
const std::string kSpawn = "spawn a red sports car";

std::string flipped(std::string bytes, size_t at, unsigned char mask) {
    bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ mask);
    return bytes;
}

fs::path record_of(const fs::path& model) {
    return fs::path(model.string() + ".checked");
}

class VoiceModelCheck : public ::testing::Test {
  protected:
    void install(const std::string& bytes) {
        ASSERT_TRUE(support::create_dirs(model.parent_path()).ok());
        ASSERT_TRUE(support::write_file(model, bytes).ok());
    }
    const std::string& sha256() const { return sha; }

    testsupport::TempDir data;
    testsupport::ScopedEnv data_dir{"DRAVEX_QWISP_APP_DATA_DIR", data.path().string()};
    testsupport::ScopedEnv no_stub{"DRAVEX_QWISP_VOICE_STUB", std::nullopt};
    const fs::path model = voice::model::model_path();
    const fs::path tiny = voicetest::tiny_model();
    const std::string genuine = *support::read_file(tiny);
    const std::string sha = *voice::model::file_sha256_hex(tiny);
    voicetest::GenuineModel seams{sha};
};

TEST_F(VoiceModelCheck, DamagedCopiesNeverReachTheSpeechLibrary) {
    // Loaded, each of these aborts, crashes or throws inside whisper.cpp; all keep the magic.
    const std::pair<const char*, std::string> cases[] = {
        {"zero audio heads", flipped(genuine, 16, 0xff)},
        {"zero text heads", flipped(genuine, 32, 0xff)},
        {"huge filter size", flipped(genuine, 55, 0x40)},
        {"truncated", genuine.substr(0, 1000)},
        {"bytes appended", genuine + std::string(4096, '\x5a')},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        install(bytes);
        auto r = voice::pipeline::transcribe(kTwoSeconds, 16000);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kDamagedModelText);
        EXPECT_FALSE(fs::exists(model));
        EXPECT_FALSE(fs::exists(record_of(model)));
    }
    install(genuine);
    auto r = voice::pipeline::transcribe(kTwoSeconds, 16000);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, kSpawn);
}

TEST_F(VoiceModelCheck, PassedCheckIsRememberedForThatFileAndDigestOnly) {
    install(genuine);
    ASSERT_TRUE(voice::model::open_checked(model, sha256()).ok());
    ASSERT_TRUE(fs::exists(record_of(model)));

    // While size, time and file stay the same the record stands and nothing is read: a byte
    // changed in place with the time put back goes unnoticed.
    struct stat before {};
    ASSERT_EQ(::stat(model.c_str(), &before), 0);
    {
        support::UniqueFd fd(::open(model.c_str(), O_WRONLY));
        ASSERT_EQ(::pwrite(fd.get(), "\xff", 1, 16), 1);
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), times, 0), 0);
    EXPECT_TRUE(voice::model::open_checked(model, sha256()).ok());

    // Another time, or another expected digest, and the file is read and judged again.
    const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), later, 0), 0);
    auto changed = voice::model::open_checked(model, sha256());
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error(), kDamagedModelText);
    EXPECT_FALSE(fs::exists(model));

    install(genuine);
    ASSERT_TRUE(voice::model::open_checked(model, sha256()).ok());
    EXPECT_EQ(voice::model::open_checked(model, std::string(64, 'a')).error(), kDamagedModelText);
    EXPECT_FALSE(fs::exists(model));
}

// The program's speech model, with the idle timers held for the test to fire.
class WarmModelTest : public VoiceModelCheck {
  protected:
    WarmModel warm{[this](std::chrono::steady_clock::duration delay, std::function<void()> fn) {
        EXPECT_EQ(delay, 10min);
        std::lock_guard g(m);
        timers.push_back(std::move(fn));
    }};
    std::mutex m;
    std::vector<std::function<void()>> timers;
};

TEST_F(WarmModelTest, LoadedOnceAndAgainOnlyWhenTheFileChanged) {
    EXPECT_FALSE(warm.loaded());
    install(genuine);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(warm.transcribe(model, sha256(), kTwoSeconds).value_or(""), kSpawn);
    }
    EXPECT_EQ(warm.loads(), 1u);

    // Another model put in place is checked and loaded.
    const fs::path other = voicetest::tiny_model({"--segment", " hello there"});
    const std::string other_sha = *voice::model::file_sha256_hex(other);
    fs::copy_file(other, model, fs::copy_options::overwrite_existing);
    EXPECT_EQ(warm.transcribe(model, other_sha, kTwoSeconds).value_or(""), "hello there");
    EXPECT_EQ(warm.loads(), 2u);

    // A damaged one is refused and deleted; what was loaded is not used for it either.
    install(flipped(*support::read_file(other), 16, 0xff));
    auto damaged = warm.transcribe(model, other_sha, kTwoSeconds);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error(), kDamagedModelText);
    EXPECT_FALSE(fs::exists(model));
    EXPECT_EQ(warm.loads(), 2u);
}

TEST_F(WarmModelTest, FreedAfterAnIdleTimeOrOnRequest) {
    install(genuine);
    ASSERT_TRUE(warm.transcribe(model, sha256(), kTwoSeconds).ok());
    ASSERT_TRUE(warm.transcribe(model, sha256(), kTwoSeconds).ok());
    ASSERT_EQ(timers.size(), 2u);
    timers[0]();  // armed by the first use, which is no longer the last
    EXPECT_TRUE(warm.loaded());
    timers[1]();
    EXPECT_FALSE(warm.loaded());

    ASSERT_TRUE(warm.transcribe(model, sha256(), kTwoSeconds).ok());
    EXPECT_EQ(warm.loads(), 2u);
    warm.release();
    EXPECT_FALSE(warm.loaded());
}

TEST_F(WarmModelTest, OverlappingTranscriptionsReleasesAndTimers) {
    install(genuine);
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2; ++i) {
                right += warm.transcribe(model, sha256(), kTwoSeconds).value_or("") == kSpawn;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            warm.release();
            std::vector<std::function<void()>> due;
            {
                std::lock_guard g(m);
                due.swap(timers);
            }
            for (auto& fire : due) {
                fire();
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(right.load(), 6);
}

TEST_F(VoiceModelCheck, DamagedModelIsFetchedAgainWithinTheSamePress) {
    testsupport::FakeHttpServer server([&](const testsupport::FakeRequest& request) {
        return testsupport::FakeHttpServer::range_reply(request, genuine);
    });
    voicetest::GenuineModel from_server{sha256(), server.url("/ggml-base.en.bin")};
    install(flipped(genuine, 16, 0xff));

    support::FakeClock clock;
    voice::state::VoiceStateStore voice_state{clock};
    voice::state::VoiceResultStore voice_result{clock};
    voicetest::FakeAudio audio;
    voice::ptt::Services services;
    services.audio = &audio;
    services.voice_state = &voice_state;
    services.voice_result = &voice_result;
    services.run_after = [](auto, auto) {};
    services.run_task = support::spawn;
    services.ensure_model = [&](shell::AppHandle& app) {
        return voice::model::ensure_model(app, voice_state, voice::model::model_source());
    };
    voice::ptt::PushToTalk ptt(std::move(services));
    voicetest::FakeApp app;

    ASSERT_TRUE(app.loop.call([&] { return ptt.begin_capture(app); }).ok());
    audio.feed_f32(std::vector<float>(48000, 0.0f), 48000);
    app.loop.call([&] { ptt.end_capture(app, false); });
    ASSERT_TRUE(app.wait_for("voice-transcript-ready"));
    ASSERT_TRUE(voicetest::eventually([&] { return !ptt.busy(); }));

    EXPECT_TRUE(app.payloads("voice-error").empty());
    EXPECT_EQ(app.payloads("voice-transcript-ready"),
              std::vector<std::string>{R"({"text":"spawn a red sports car","auto_send":false})"});
    EXPECT_EQ(app.payloads("voice-model-progress").back(), "100");
    EXPECT_EQ(*support::read_file(model), genuine);
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
