// The speech model is checked against its digest before whisper.cpp reads a byte of it, and
// stays loaded between recordings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/clock.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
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

std::string with_i32(std::string bytes, size_t at, int32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
}

// The tiny model's header fields, by offset: 4 vocabulary, 8 audio context, 12 audio width,
// 16 audio heads, 20 audio layers, 24 text context, 28 text width, 32 text heads, 36 text layers,
// 40 mel bands, 44 tensor type, 48 and 52 the mel filter's size; 80 x 201 floats, then the token
// count and the first token's length.
constexpr size_t kFirstTokenLength = 56 + 80 * 201 * 4 + 4;

fs::path record_of(const fs::path& model) {
    return fs::path(model.string() + ".checked");
}

int64_t ns(const timespec& t) {
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Writes bytes into the file where it stands and puts its modification time back, as a restore
// tool or a repair of bit rot would leave it.
void rewrite_in_place(const fs::path& file, size_t at, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // File times come from the coarse clock: once it has passed the change time, the rewrite
    // surely gets another.
    timespec now{};
    do {
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    } while (ns(now) <= ns(before.st_ctim));
    {
        platform::UniqueFd fd(::open(file.c_str(), O_WRONLY));
        ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(bytes.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(ns(after.st_mtim), ns(before.st_mtim));
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_NE(ns(after.st_ctim), ns(before.st_ctim));
}

std::string renamed(std::string bytes, const std::string& from, const std::string& to) {
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
}

std::string i32_bytes(int32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

class VoiceModelCheck : public ::testing::Test {
  protected:
    void install(const std::string& bytes) {
        ASSERT_TRUE(platform::create_dirs(model.parent_path()).ok());
        ASSERT_TRUE(platform::write_file(model, bytes).ok());
    }
    const std::string& sha256() const { return sha; }

    testsupport::TempDir data;
    testsupport::ScopedEnv data_dir{"DRAVEX_QWISP_APP_DATA_DIR", data.path().string()};
    testsupport::ScopedEnv no_stub{"DRAVEX_QWISP_VOICE_STUB", std::nullopt};
    const fs::path model = voice::model::model_path();
    const fs::path tiny = voicetest::tiny_model();
    const std::string genuine = *platform::read_file(tiny);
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

TEST_F(VoiceModelCheck, LayoutsTheSpeechLibraryWouldBelieveIntoACrashAreRefused) {
    // Each is expected under its own digest, so the layout check alone stands between it and
    // whisper.cpp.
    const size_t tensor = genuine.find("encoder.positional_embedding") - 20;
    const std::pair<const char*, std::string> cases[] = {
        {"zero audio heads", with_i32(genuine, 16, 0)},
        {"zero text heads", with_i32(genuine, 32, 0)},
        {"heads that do not divide the width", with_i32(genuine, 16, 3)},
        {"audio and text of different widths", with_i32(genuine, 12, 128)},
        {"a million layers", with_i32(genuine, 20, 1'000'000)},
        {"a huge text context", with_i32(genuine, 24, 1 << 30)},
        {"an unknown tensor type", with_i32(genuine, 44, 77)},
        {"a huge mel filter", with_i32(genuine, 52, 1 << 30)},
        {"a token of 4 GB", with_i32(genuine, kFirstTokenLength, -16)},
        {"a tensor of nine dimensions", with_i32(genuine, tensor, 9)},
        {"a tensor name of 2 GB", with_i32(genuine, tensor + 4, INT32_MAX)},
        {"a tensor of an unknown type", with_i32(genuine, tensor + 8, 99)},
        {"a tensor of 2^31 elements", with_i32(genuine, tensor + 12, 1 << 30)},
        {"cut short in the weights", genuine.substr(0, genuine.size() - 100)},
        {"a tensor appended", genuine + std::string(4096, '\x01')},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        install(bytes);
        voicetest::GenuineModel own{*voice::model::file_sha256_hex(model)};
        auto r = voice::pipeline::transcribe(kTwoSeconds, 16000);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kDamagedModelText);
        EXPECT_FALSE(fs::exists(model));
        EXPECT_FALSE(fs::exists(record_of(model)));
    }
}

// Files whisper.cpp reads through and then refuses, after taking the memory the header asks for.
std::vector<std::pair<const char*, std::string>> refused_by_the_library(
    const std::string& genuine) {
    // A tensor's header ends with its extents, fastest first, right before its name.
    const size_t mlp = genuine.find("encoder.blocks.0.mlp.0.weight");
    std::string swapped = with_i32(with_i32(genuine, mlp - 8, 4 * 64), mlp - 4, 64);
    return {
        {"16-bit weights declared 32-bit", with_i32(genuine, 44, 0)},
        {"a multilingual vocabulary size", with_i32(genuine, 4, 51865)},
        {"swapped extents", swapped},
        {"a renamed tensor", renamed(genuine, "encoder.ln_post.bias", "encoder.ln_post.bia5")},
        // Whisper allocates a model twenty times as wide from the header alone.
        {"a header wider than its tensors", with_i32(with_i32(genuine, 12, 1280), 28, 1280)},
    };
}

TEST_F(VoiceModelCheck, LayoutsTheSpeechLibraryWouldRefuseAreRefusedBeforeIt) {
    for (const auto& [name, bytes] : refused_by_the_library(genuine)) {
        SCOPED_TRACE(name);
        install(bytes);
        voicetest::GenuineModel own{*voice::model::file_sha256_hex(model)};
        testsupport::LogCapture log;
        auto r = voice::pipeline::transcribe(kTwoSeconds, 16000);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kDamagedModelText);
        EXPECT_FALSE(fs::exists(model));
        EXPECT_EQ(log.count("WARN app_lib::voice::model speech model damaged (not a usable"), 1u);
    }
}

// Another program renames a tensor in place between the file's check and its load: whisper.cpp
// refuses what it reads, and that refusal is the file's damage, never the library's own error.
TEST_F(VoiceModelCheck, ALoadTheSpeechLibraryRefusesIsDamage) {
    install(genuine);
    const size_t name = genuine.find("decoder.ln.bias");
    WarmModel warm{[](auto, auto) {}, WarmModel::kIdleLimit,
                   [&] { rewrite_in_place(model, name, "decoder.ln.bia5"); }};
    testsupport::LogCapture log;
    auto r = warm.transcribe(model, sha256(), kTwoSeconds);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kDamagedModelText);
    EXPECT_FALSE(warm.loaded());
    EXPECT_FALSE(fs::exists(record_of(model)));
    EXPECT_EQ(log.count("WARN app_lib::voice::model speech model damaged (the speech library "
                        "refused it: Failed to create a new whisper context.)"),
              1u);
    // The library's own reason stays in the log, without its narration of the load.
    EXPECT_EQ(log.count("ERROR app_lib::voice whisper_model_load: unknown tensor "
                        "'decoder.ln.bia5' in model file"),
              1u);
    EXPECT_FALSE(log.contains("INFO app_lib::voice "));
}

TEST_F(VoiceModelCheck, RecordVouchesForThatFileAndDigestOnlyAndNeverForTheLayout) {
    install(genuine);
    ASSERT_TRUE(voice::model::open_checked(model, sha256()).ok());
    ASSERT_TRUE(fs::exists(record_of(model)));
    EXPECT_TRUE(voice::model::open_checked(model, sha256()).ok());

    // Rewritten in place with its modification time put back: the change time moved, so the
    // record no longer vouches and the digest is taken again.
    rewrite_in_place(model, genuine.size() - 8, "\x11");
    auto changed = voice::model::open_checked(model, sha256());
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error(), kDamagedModelText);
    EXPECT_FALSE(fs::exists(model));
    EXPECT_FALSE(fs::exists(record_of(model)));

    // A record forged to vouch for a rewritten header does not spare the layout check.
    install(genuine);
    ASSERT_TRUE(voice::model::open_checked(model, sha256()).ok());
    struct stat before {};
    ASSERT_EQ(::stat(model.c_str(), &before), 0);
    rewrite_in_place(model, 16, i32_bytes(0));
    struct stat after {};
    ASSERT_EQ(::stat(model.c_str(), &after), 0);
    std::string record = *platform::read_file(record_of(model));
    const std::string old_change = std::to_string(ns(before.st_ctim));
    ASSERT_EQ(record.rfind(old_change + "\n"), record.size() - old_change.size() - 1) << record;
    record.replace(record.size() - old_change.size() - 1, old_change.size(),
                   std::to_string(ns(after.st_ctim)));
    ASSERT_TRUE(platform::write_file(record_of(model), record).ok());
    EXPECT_EQ(voice::model::open_checked(model, sha256()).error(), kDamagedModelText);
    EXPECT_FALSE(fs::exists(model));

    // Another expected digest, and the file is read and judged again.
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
    install(flipped(*platform::read_file(other), 16, 0xff));
    auto damaged = warm.transcribe(model, other_sha, kTwoSeconds);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error(), kDamagedModelText);
    EXPECT_FALSE(fs::exists(model));
    EXPECT_EQ(warm.loads(), 2u);
}

TEST_F(WarmModelTest, FreedAfterAnIdleTime) {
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
}

TEST_F(WarmModelTest, OverlappingTranscriptionsAndTimers) {
    install(genuine);
    std::atomic<int> right{0};
    std::atomic<int> calling{0};
    std::vector<std::thread> others;
    // Both under the model's own lock, as it arms its timers.
    std::vector<std::function<void()>> armed;
    std::vector<std::thread> firing;
    std::unique_ptr<WarmModel> shared;
    auto transcribe_twice = [&] {
        ++calling;
        for (int i = 0; i < 2; ++i) {
            right += shared->transcribe(model, sha256(), kTwoSeconds).value_or("") == kSpawn;
        }
    };
    shared = std::make_unique<WarmModel>(
        // Runs as each transcription ends, while it still holds the model: the timers armed
        // before fire now, on another thread, and find it in use.
        [&](std::chrono::steady_clock::duration, std::function<void()> fire) {
            std::vector<std::function<void()>> earlier;
            earlier.swap(armed);
            armed.push_back(std::move(fire));
            auto fired = std::make_shared<std::promise<void>>();
            auto done = fired->get_future();
            firing.emplace_back([earlier = std::move(earlier), fired] {
                for (const auto& f : earlier) {
                    f();
                }
                fired->set_value();
            });
            // Generous: it only tells a timer that leaves a busy model at once from one that
            // waits for it.
            if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << "a timer waited for the model in use";
            }
        },
        WarmModel::kIdleLimit,
        // The first load: two more threads begin their transcriptions while it runs.
        [&] {
            if (others.empty()) {
                for (int t = 0; t < 2; ++t) {
                    others.emplace_back(transcribe_twice);
                }
                while (calling.load() < 3) {
                    std::this_thread::yield();
                }
            }
        });
    transcribe_twice();
    for (auto& t : others) {
        t.join();
    }
    for (auto& t : firing) {
        t.join();
    }
    EXPECT_EQ(right.load(), 6);
    EXPECT_EQ(shared->loads(), 1u);
    EXPECT_TRUE(shared->loaded()) << "a timer freed the model while it was in use";
    // The last one, with nothing running, frees it.
    ASSERT_EQ(armed.size(), 1u);
    armed[0]();
    EXPECT_FALSE(shared->loaded());
}

// Push-to-talk with the model on a fake server: a press holds the key over a second of silence.
class VoiceModelPress : public VoiceModelCheck {
  protected:
    VoiceModelPress() {
        voice::ptt::Services services;
        services.audio = &audio;
        services.voice_state = &voice_state;
        services.voice_result = &voice_result;
        services.run_after = [](auto, auto) {};
        services.run_task = support::spawn;
        services.ensure_model = [&](shell::AppHandle& app) {
            return voice::model::ensure_model(app, voice_state, voice::model::model_source());
        };
        ptt = std::make_unique<voice::ptt::PushToTalk>(std::move(services));
    }
    ~VoiceModelPress() override { app.loop.drain(); }

    // The press's events, once it is over.
    std::vector<voicetest::Event> press() {
        app.clear_events();
        EXPECT_TRUE(app.loop.call([&] { return ptt->begin_capture(app); }).ok());
        audio.feed_f32(std::vector<float>(48000, 0.0f), 48000);
        app.loop.call([&] { ptt->end_capture(app, false); });
        EXPECT_TRUE(voicetest::eventually([&] {
            return !app.payloads("voice-transcript-ready").empty() ||
                   !app.payloads("voice-error").empty();
        }));
        EXPECT_TRUE(voicetest::eventually([&] { return !ptt->processing(); }));
        return app.events();
    }
    std::vector<std::string> transcripts() { return app.payloads("voice-transcript-ready"); }

    testsupport::FakeHttpServer server{[this](const testsupport::FakeRequest& request) {
        return testsupport::FakeHttpServer::range_reply(request, genuine);
    }};
    voicetest::GenuineModel from_server{sha256(), server.url("/ggml-base.en.bin")};
    const std::vector<std::string> kSpawnReady{
        R"({"text":"spawn a red sports car","auto_send":false})"};

    support::FakeClock clock;
    voice::state::VoiceStateStore voice_state{clock};
    voice::state::VoiceResultStore voice_result{clock};
    voicetest::FakeAudio audio;
    std::unique_ptr<voice::ptt::PushToTalk> ptt;
    voicetest::FakeApp app;
};

TEST_F(VoiceModelPress, DamagedModelIsFetchedAgainWithinTheSamePress) {
    install(flipped(genuine, 16, 0xff));
    press();
    EXPECT_TRUE(app.payloads("voice-error").empty());
    EXPECT_EQ(transcripts(), kSpawnReady);
    EXPECT_EQ(app.payloads("voice-model-progress").back(), "100");
    EXPECT_EQ(*platform::read_file(model), genuine);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(VoiceModelPress, ModelDamagedInPlaceWithItsTimePutBackIsFetchedAgain) {
    press();
    ASSERT_EQ(transcripts(), kSpawnReady);
    ASSERT_EQ(server.request_count(), 1u);

    // Zero heads, which whisper.cpp divides by, written over the model while it is loaded and
    // vouched for by its record.
    rewrite_in_place(model, 16, i32_bytes(0));
    press();
    EXPECT_TRUE(app.payloads("voice-error").empty());
    EXPECT_EQ(transcripts(), kSpawnReady);
    EXPECT_EQ(*platform::read_file(model), genuine);
    EXPECT_EQ(server.request_count(), 2u);

    // The new copy is remembered, not the damaged one.
    press();
    EXPECT_EQ(transcripts(), kSpawnReady);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(VoiceModelPress, ModelTheLibraryWouldRefuseIsFetchedOnceWithinThePressAndLogged) {
    // The server serves the same refused file under its own digest: one fetch, then a plain error
    // instead of the library's, and the next press tries again.
    const std::string refused = renamed(genuine, "decoder.ln.bias", "decoder.ln.bia5");
    testsupport::FakeHttpServer refusing{[&](const testsupport::FakeRequest& request) {
        return testsupport::FakeHttpServer::range_reply(request, refused);
    }};
    install(refused);
    voicetest::GenuineModel own{*voice::model::file_sha256_hex(model),
                                refusing.url("/ggml-base.en.bin")};
    testsupport::LogCapture log;
    press();
    EXPECT_TRUE(transcripts().empty());
    const auto errors = app.payloads("voice-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("damaged"), std::string::npos) << errors[0];
    EXPECT_EQ(refusing.request_count(), 1u);
    EXPECT_EQ(log.count("speech model damaged (not a usable speech model: unknown tensor"), 2u);

    press();
    EXPECT_EQ(refusing.request_count(), 2u);
}

}  // namespace
