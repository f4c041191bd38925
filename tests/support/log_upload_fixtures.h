#pragma once
// Test helpers of the log uploader's tests: a private data folder, environment, files and the
// application log. The ingest endpoint is the shared fake HTTP server.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/enum_print.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace log_upload_test {

// Points DRAVEX_QWISP_APP_DATA_DIR at a fresh temporary folder for its lifetime.
class TempDataDir {
  public:
    TempDataDir();
    ~TempDataDir();
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

  private:
    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
};

// Sets an environment variable for its lifetime (unset when value is null).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value)
        : env_(name, value ? std::optional<std::string>(value) : std::nullopt) {}
    // A path, as UTF-8 text.
    ScopedEnv(const char* name, const std::filesystem::path& value);

  private:
    testsupport::ScopedEnv env_;
};

std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& bytes);
// A random token of 48 hexadecimal characters.
std::string random_token();

using testsupport::LogCapture;

}  // namespace log_upload_test
