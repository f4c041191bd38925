// The push-to-talk key through a real X11 grab on a private Xvfb display, pressed with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "settings/settings.h"
#include "shell/x11_hotkey.h"
#include "support/temp_dir.h"
#include "support/voice_fakes.h"
#include "support/voice_models.h"
#include "voice/ptt.h"

// Last: Xlib's macros would rename our own names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace {

using namespace std::chrono_literals;

// An Xvfb server of this test on a display number it picks itself.
class Xvfb {
  public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> argv = {"Xvfb", "-displayfd", fd,          "-screen",
                                         "0",    "320x240x24", "-nolisten", "tcp"};
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ) != 0) {
            pid_ = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        char c;
        while (pid_ != 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) {
            name_ = ":" + number;
        }
    }
    ~Xvfb() {
        if (pid_ != 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = 0;
    std::string name_;
};

// Another client on the display: owns the focus, or the key.
class OtherClient {
  public:
    explicit OtherClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~OtherClient() {
        if (d_ != nullptr) {
            XCloseDisplay(d_);
        }
    }
    // Under Xvfb keys reach the root window when nothing has the focus, so give it to a window.
    void take_focus() {
        Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 50, 50, 0, 0, 0);
        XSelectInput(d_, w, KeyPressMask | KeyReleaseMask);
        XMapRaised(d_, w);
        XSync(d_, False);
        XSetInputFocus(d_, w, RevertToParent, CurrentTime);
        XSync(d_, False);
    }
    void grab(KeySym sym) {
        XGrabKey(d_, XKeysymToKeycode(d_, sym), AnyModifier, DefaultRootWindow(d_), True,
                 GrabModeAsync, GrabModeAsync);
        XSync(d_, False);
    }

  private:
    Display* d_;
};

// Between the program and the real service: counts the key events the program was handed.
class CountingHotkeys : public shell::HotkeyService {
  public:
    void wrap(shell::HotkeyService* inner) { inner_ = inner; }
    support::Status register_key(std::string_view key,
                                 std::function<void(shell::KeyState)> handler) override {
        return inner_->register_key(key, [this, handler](shell::KeyState state) {
            handler(state);
            (state == shell::KeyState::Pressed ? presses_ : releases_).fetch_add(1);
        });
    }
    size_t presses() const { return presses_.load(); }
    size_t releases() const { return releases_.load(); }

  private:
    shell::HotkeyService* inner_ = nullptr;
    std::atomic<size_t> presses_{0};
    std::atomic<size_t> releases_{0};
};

class VoiceHotkey : public ::testing::Test {
  protected:
    void SetUp() override {
        if (xvfb.name().empty()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        voice::ptt::Services s = voice::ptt::default_services();
        s.voice_state = &voice_state;
        s.voice_result = &voice_result;
        s.run_after = [this](auto, std::function<void()> fn) {
            std::lock_guard g(m);
            watchdogs.push_back(std::move(fn));
        };
        ptt = std::make_unique<voice::ptt::PushToTalk>(std::move(s));
        service = shell::make_x11_hotkey_service(
            [this](std::function<void()> fn) { app->loop.post(std::move(fn)); },
            xvfb.name().c_str());
        counted.wrap(service.get());
        app = std::make_unique<voicetest::FakeApp>(&counted);
    }
    void TearDown() override {
        if (app) {
            app->loop.drain();
            EXPECT_TRUE(voicetest::eventually([&] { return !ptt->processing(); }));
        }
    }
    int xdotool(const std::string& action, const std::string& key) {
        return voicetest::run_program({"xdotool", action, key});
    }
    bool capturing() {
        return app->loop.call([&] { return ptt->capturing(); });
    }
    size_t transcripts() { return app->payloads("voice-transcript-ready").size(); }
    // Waits until the held key has repeated its press a few times and the program has handled
    // those presses.
    bool repeated_past(size_t presses) {
        const bool repeated =
            voicetest::eventually([&] { return counted.presses() >= presses + 3; });
        app->loop.drain();
        return repeated;
    }

    Xvfb xvfb;
    testsupport::ScopedEnv display{"DISPLAY", xvfb.name()};
    testsupport::TempDir data;
    testsupport::ScopedEnv data_dir{"DRAVEX_QWISP_APP_DATA_DIR", data.path().string()};
    testsupport::ScopedEnv alsa{"ALSA_CONFIG_PATH",
                                std::string(QWISP_SOURCE_DIR) + "/tests/fixtures/alsa/asound.conf"};
    testsupport::ScopedEnv stub{"DRAVEX_QWISP_VOICE_STUB", "1"};
    support::FakeClock clock;
    voice::state::VoiceStateStore voice_state{clock};
    voice::state::VoiceResultStore voice_result{clock};
    voicetest::LogRecorder log;
    std::mutex m;
    std::vector<std::function<void()>> watchdogs;
    std::unique_ptr<voice::ptt::PushToTalk> ptt;
    std::unique_ptr<voicetest::FakeApp> app;
    CountingHotkeys counted;
    // Last: its thread posts to the app's loop until it is gone.
    std::unique_ptr<shell::HotkeyService> service;
};

TEST_F(VoiceHotkey, OneCapturePerHoldAndTheWatchdogStopsALongOne) {
    OtherClient other(xvfb.name());
    other.take_focus();
    ASSERT_TRUE(ptt->register_hotkey(*app).ok());

    // A hold long enough for the key to auto-repeat.
    ASSERT_EQ(xdotool("keydown", "F9"), 0);
    ASSERT_TRUE(voicetest::eventually([&] { return capturing(); }));
    // A capture stopped before its first samples is "no audio", not a transcript.
    ASSERT_TRUE(voicetest::eventually([&] { return ptt->recorded_samples() > 0; }));
    ASSERT_TRUE(repeated_past(1));
    EXPECT_TRUE(capturing());
    ASSERT_EQ(xdotool("keyup", "F9"), 0);
    ASSERT_TRUE(voicetest::eventually([&] { return transcripts() == 1; }));
    EXPECT_EQ(ptt->generation(), 2u);  // one start, one stop
    EXPECT_FALSE(capturing());

    // Held past the cap: the watchdog stops it, and the late release does nothing.
    ASSERT_EQ(xdotool("keydown", "F9"), 0);
    ASSERT_TRUE(voicetest::eventually([&] { return capturing(); }));
    ASSERT_TRUE(voicetest::eventually([&] { return ptt->recorded_samples() > 0; }));
    std::function<void()> watchdog;
    {
        std::lock_guard g(m);
        ASSERT_EQ(watchdogs.size(), 2u);
        watchdog = watchdogs.back();
    }
    watchdog();
    ASSERT_TRUE(voicetest::eventually([&] { return transcripts() == 2; }));
    // Still held: the press repeats, and starts nothing.
    ASSERT_TRUE(repeated_past(counted.presses()));
    EXPECT_FALSE(capturing());
    const size_t releases = counted.releases();
    ASSERT_EQ(xdotool("keyup", "F9"), 0);
    ASSERT_TRUE(voicetest::eventually([&] { return counted.releases() > releases; }));
    app->loop.drain();
    EXPECT_EQ(ptt->generation(), 4u);
    EXPECT_EQ(transcripts(), 2u);
    EXPECT_EQ(log.count("INFO app_lib::voice::ptt push-to-talk hit the 30s cap; stopping the mic"),
              1u);
}

TEST_F(VoiceHotkey, KeyTakenByAnotherProgram) {
    OtherClient other(xvfb.name());
    other.grab(XK_F10);
    ASSERT_TRUE(settings::set_voice_hotkey("F10").ok());
    auto r = ptt->register_hotkey(*app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the key F10 is already taken by another program");

    ASSERT_TRUE(settings::set_voice_hotkey("F12").ok());
    EXPECT_TRUE(ptt->register_hotkey(*app).ok());
}

}  // namespace
