/*
 * Lets voice code run without a window or a sound device. FakeApp stores emitted events for the
 * test to wait on and passes main-thread work to its MainLoop, a real thread with a queue.
 * FakeAudio hands out devices and streams that refer back to it; start() makes a stream the live
 * one, and the feed methods run that stream's callbacks on the calling thread. Public fields such
 * as refusal, build_error and start_error make a step fail and are read without a lock, so set
 * them before the code under test gets there.
 */
#pragma once
// Stand-ins for the window shell and the audio layer in the voice tests: an application handle
// whose main thread is a test-owned loop, a scripted microphone, and a log recorder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/audio_capture.h"
#include "shell/app_handle.h"
#include "support/app_log.h"
#include "support/enum_print.h"
#include "support/log_capture.h"

namespace voicetest {

using namespace std::chrono_literals;

// A single thread that runs posted work in order, standing in for the window's event loop.
class MainLoop {
  public:
    MainLoop() : thread_([this] { run(); }) {}
    // Work still queued is run before the thread ends, because run() leaves only when the queue is
    // empty.
    ~MainLoop() {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    void post(std::function<void()> fn) {
        {
            std::lock_guard g(m_);
            queue_.push_back(std::move(fn));
        }
        cv_.notify_all();
    }

    // Runs fn on the loop and waits for it.
    template <class F>
    auto call(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        // Must not be reached from the loop's own thread: the posted work could not start while
        // that thread waits here.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // An optional cannot hold void, so int stands in for it and is never filled.
        std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
        post([&] {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                result.emplace(fn());
            }
            // Notifying under the lock keeps m and cv alive: the caller cannot return and destroy
            // them until this thread lets go of m.
            std::lock_guard g(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return done; });
        if constexpr (!std::is_void_v<R>) {
            return std::move(*result);
        }
    }

    // Waits until everything posted so far (and what that posted) has run.
    void drain() {
        // Each round goes behind what is queued by then: if A posts B and B posts C, round 1 waits
        // for A, round 2 for B and round 3 for C. Work from longer chains may still be pending
        // afterwards.
        for (int i = 0; i < 3; ++i) {
            call([] {});
        }
    }

  private:
    void run() {
        std::unique_lock lk(m_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            // Unlocked while the work runs, so that it can post more.
            lk.unlock();
            fn();
            lk.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    // Declared last, since the thread uses the members above as soon as it starts.
    std::thread thread_;
};

class FakeHotkeys : public shell::HotkeyService {
  public:
    support::Status register_key(std::string_view key,
                                 std::function<void(shell::KeyState)> handler) override {
        // A refused key leaves registered_key and handler as they were.
        if (refusal) {
            return support::err(*refusal);
        }
        registered_key = std::string(key);
        this->handler = std::move(handler);
        return {};
    }
    std::optional<std::string> refusal;
    std::string registered_key;
    // Kept so that a test can call it with a key state, as the shell would.
    std::function<void(shell::KeyState)> handler;
};

struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
};

inline void PrintTo(const Event& e, std::ostream* os) {
    *os << e.name << " " << e.payload;
}

class FakeApp : public shell::AppHandle {
  public:
    // Without a given service the app's own fake is used; a given one is not owned and must live
    // as long as the app uses it.
    explicit FakeApp(shell::HotkeyService* hotkeys = nullptr)
        : hotkeys_(hotkeys != nullptr ? hotkeys : &fake_hotkeys) {}

    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard g(m_);
        events_.push_back({std::string(event), std::move(payload_json)});
        cv_.notify_all();
    }
    void run_on_main_thread(std::function<void()> fn) override { loop.post(std::move(fn)); }
    support::Result<std::filesystem::path> resource_dir() const override {
        return support::err("unknown path");
    }
    shell::HotkeyService& hotkeys() override { return *hotkeys_; }

    std::vector<Event> events() {
        std::lock_guard g(m_);
        return events_;
    }
    std::vector<std::string> payloads(const std::string& name) {
        std::vector<std::string> out;
        for (auto& e : events()) {
            if (e.name == name) {
                out.push_back(e.payload);
            }
        }
        return out;
    }
    // Waits for an event with that name (and payload, when given).
    bool wait_for(const std::string& name, std::optional<std::string> payload = std::nullopt,
                  std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lk(m_);
        // The whole list is searched, so an event emitted before the call counts too; call
        // clear_events() first to wait for a new one.
        return cv_.wait_for(lk, timeout, [&] {
            for (auto& e : events_) {
                if (e.name == name && (!payload || e.payload == *payload)) {
                    return true;
                }
            }
            return false;
        });
    }
    void clear_events() {
        std::lock_guard g(m_);
        events_.clear();
    }

    FakeHotkeys fake_hotkeys;

  private:
    shell::HotkeyService* hotkeys_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;

  public:
    // Last, so the loop stops before what its work touches goes away.
    MainLoop loop;
};

// A microphone whose behaviour each test scripts; feed() plays the capture thread.
class FakeAudio : public platform::AudioCapture {
  public:
    bool has_device = true;
    support::Result<platform::InputConfig> config =
        platform::InputConfig{1, 48000, platform::SampleFormat::F32, "f32"};
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;

    std::unique_ptr<platform::InputDevice> default_input_device() override {
        if (!has_device) {
            return nullptr;
        }
        return std::make_unique<Device>(*this);
    }

    bool streaming() {
        std::lock_guard g(m_);
        return live_ != nullptr;
    }
    // The callback runs with m_ held, so it must not call streaming() or a feed method, or destroy
    // the stream, all of which lock m_ again. Nothing happens when no stream is live.
    void feed_i16(const std::vector<int16_t>& interleaved, size_t frames) {
        std::lock_guard g(m_);
        if (live_ != nullptr) {
            live_->on_i16(interleaved.data(), frames);
        }
    }
    void feed_f32(const std::vector<float>& interleaved, size_t frames) {
        std::lock_guard g(m_);
        if (live_ != nullptr) {
            live_->on_f32(interleaved.data(), frames);
        }
    }

  private:
    struct Stream : platform::InputStream {
        Stream(FakeAudio& a, platform::InputCallbacks cb) : audio(a), callbacks(std::move(cb)) {}
        ~Stream() override {
            // Taking the lock waits for a running feed to finish, so no callback runs once the
            // stream is gone. A newer stream that has taken over live_ is left alone.
            std::lock_guard g(audio.m_);
            if (audio.live_ == &callbacks) {
                audio.live_ = nullptr;
            }
        }
        support::Status start() override {
            if (audio.start_error) {
                return support::err(*audio.start_error);
            }
            std::lock_guard g(audio.m_);
            audio.live_ = &callbacks;
            return {};
        }
        FakeAudio& audio;
        platform::InputCallbacks callbacks;
    };
    struct Device : platform::InputDevice {
        explicit Device(FakeAudio& a) : audio(a) {}
        support::Result<platform::InputConfig> default_input_config() override {
            return audio.config;
        }
        // The requested config is ignored: the test picks the sample format by which feed method
        // it calls.
        support::Result<std::unique_ptr<platform::InputStream>> build_input_stream(
            const platform::InputConfig&, platform::InputCallbacks callbacks) override {
            if (audio.build_error) {
                return support::err(*audio.build_error);
            }
            return std::unique_ptr<platform::InputStream>(
                std::make_unique<Stream>(audio, std::move(callbacks)));
        }
        FakeAudio& audio;
    };

    std::mutex m_;
    platform::InputCallbacks* live_ = nullptr;
};

// Records the application log while it lives.
using LogRecorder = testsupport::LogCapture;

// Waits until pred holds, polling; false after the timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // One last try after the deadline, so pred runs at least once even with a zero timeout.
    return pred();
}

}  // namespace voicetest
