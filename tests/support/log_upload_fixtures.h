#pragma once
// Test helpers of the log uploader's tests: a private data folder, environment, files and the
// application log. The ingest endpoint is the shared fake HTTP server.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace log_upload_test {

// Points DRAVEX_QWISP_APP_DATA_DIR at a fresh temporary folder for its lifetime.
class TempDataDir {
  public:
    TempDataDir();
    ~TempDataDir();
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;
    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

  private:
    std::filesystem::path dir_;
    std::string previous_;
    bool had_previous_ = false;
};

// Sets an environment variable for its lifetime (unset when value is null).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::string previous_;
    bool had_previous_ = false;
};

std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& bytes);
// A random token of 48 hexadecimal characters.
std::string random_token();

using testsupport::LogCapture;

}  // namespace log_upload_test
