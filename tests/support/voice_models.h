#pragma once
// Tiny speech models for the voice tests, written by tests/tools/make_tiny_model.py once per
// variant and test run.
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "voice/model.h"

extern char** environ;

namespace voicetest {

// Runs a program with an argument vector (no shell); its exit code, or -1.
inline int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The model file for these generator options, e.g. {"--segment", " hi"} or {"--empty"}.
inline std::filesystem::path tiny_model(const std::vector<std::string>& options = {}) {
    static std::mutex m;
    static testsupport::TempDir dir;
    static std::map<std::vector<std::string>, std::filesystem::path> made;
    std::lock_guard g(m);
    if (auto it = made.find(options); it != made.end()) {
        return it->second;
    }
    auto path = dir.path() / ("model" + std::to_string(made.size()) + ".bin");
    std::vector<std::string> argv = {"python3", QWISP_SOURCE_DIR "/tests/tools/make_tiny_model.py",
                                     path.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (run_program(argv) != 0) {
        return {};
    }
    made[options] = path;
    return path;
}

// While it lives, the model download's test seams name this digest, so a file with it is the
// genuine speech model. The URL is never fetched while the model checks out.
class GenuineModel {
  public:
    explicit GenuineModel(const std::string& sha256,
                          std::string url = "http://127.0.0.1:9/ggml-base.en.bin")
        : url_("DRAVEX_QWISP_TEST_MODEL_URL", std::move(url)),
          sha_("DRAVEX_QWISP_TEST_MODEL_SHA256", sha256) {}

  private:
    testsupport::ScopedEnv url_;
    testsupport::ScopedEnv sha_;
};

// Puts a tiny model where the program looks for the speech model, as the genuine one.
[[nodiscard]] inline std::unique_ptr<GenuineModel> install_tiny_model(
    const std::filesystem::path& data_dir, const std::vector<std::string>& options = {}) {
    auto dest = data_dir / "models" / "ggml-base.en.bin";
    std::filesystem::create_directories(dest.parent_path());
    std::filesystem::copy_file(tiny_model(options), dest,
                               std::filesystem::copy_options::overwrite_existing);
    return std::make_unique<GenuineModel>(*voice::model::file_sha256_hex(dest));
}

}  // namespace voicetest
