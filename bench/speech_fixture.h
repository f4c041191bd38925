#pragma once
// What the speech benchmarks share: a model with the published base English model's dimensions
// (made by tests/tools/make_tiny_model.py --base-en, so loading and running it cost what the real
// one costs), a press's services wired as the program wires them but for the download, and a
// stand-in window that waits for a press's outcome.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "voice/model.h"
#include "voice/ptt.h"

extern char** environ;

namespace bench {

inline constexpr uint32_t kDeviceRate = 48000;
inline constexpr int kClipSeconds = 3;

// Waits for the transcript, or the error, of the press being measured.
class PressOutcome : public shell::AppHandle {
  public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard g(m_);
        if (event == "voice-transcript-ready" || event == "voice-error") {
            last_ = std::string(event) + " " + payload;
            cv_.notify_all();
        }
    }
    // Ends the benchmark when the press did not come to a transcript.
    void wait_for_transcript() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return !last_.empty(); });
        const std::string outcome = std::exchange(last_, {});
        if (outcome.rfind("voice-transcript-ready", 0) != 0) {
            std::fprintf(stderr, "no transcript: %s\n", outcome.c_str());
            std::exit(1);
        }
    }
    void run_on_main_thread(std::function<void()> fn) override { fn(); }
    support::Result<std::filesystem::path> resource_dir() const override {
        return support::err("none");
    }
    shell::HotkeyService& hotkeys() override { std::abort(); }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::string last_;
};

// Runs argv (found on PATH) to its end; its exit code, or -1.
inline int run_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct SpeechModel {
    std::filesystem::path dir;   // removed by the benchmark when it ends
    std::filesystem::path file;  // where the program looks for its model
    std::string sha256;
};

// Makes the model in a folder of this process's own under the temporary folder, and points the
// program's data folder and model check at it. Ends the benchmark when it cannot.
inline SpeechModel make_speech_model(const std::string& name) {
    SpeechModel m;
    m.dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(m.dir / "models");
    m.file = m.dir / "models" / "ggml-base.en.bin";
    std::printf("making a model with the base English model's dimensions...\n");
    if (run_command({"python3", QWISP_SOURCE_DIR "/tests/tools/make_tiny_model.py", m.file.string(),
                     "--base-en"}) != 0) {
        std::fprintf(stderr, "could not make the model\n");
        std::exit(1);
    }
    m.sha256 = *voice::model::file_sha256_hex(m.file);
    setenv("DRAVEX_QWISP_APP_DATA_DIR", m.dir.c_str(), 1);
    setenv("DRAVEX_QWISP_TEST_MODEL_URL", "http://127.0.0.1:9/unused", 1);
    setenv("DRAVEX_QWISP_TEST_MODEL_SHA256", m.sha256.c_str(), 1);
    unsetenv("DRAVEX_QWISP_VOICE_STUB");
    return m;
}

// The program's path from the release of the key, run on the caller's thread.
inline voice::ptt::Services press_services() {
    voice::ptt::Services services;
    services.voice_state = &voice::state::voice_state();
    services.voice_result = &voice::state::voice_result();
    services.run_after = [](auto, auto) {};
    services.run_task = [](std::function<void()> fn) { fn(); };
    services.ensure_model = [](shell::AppHandle&) -> support::Result<std::filesystem::path> {
        return support::err("model download failed: not in the bench");
    };
    return services;
}

}  // namespace bench
