#pragma once
// Temporary folders and environment overrides for the settings tests.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace settings_test {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A fresh data folder (not yet created) for each test, with the memory keyring.
class DataDirTest {
  public:
    DataDirTest()
        : data_(tmp_.path() / "data" / "Dravex.qwisp"),
          env_("DRAVEX_QWISP_APP_DATA_DIR", data_.string()),
          keyring_("DRAVEX_QWISP_TEST_KEYRING", "memory"),
          token_env_("DRAVEX_QWISP_TEST_DEVICE_TOKEN", std::nullopt) {}
    const std::filesystem::path& data() const { return data_; }
    const std::filesystem::path& tmp() const { return tmp_.path(); }
    std::filesystem::path prefs_file() const { return data_ / "preferences.json"; }

  private:
    TempDir tmp_;
    std::filesystem::path data_;
    ScopedEnv env_;
    ScopedEnv keyring_;
    ScopedEnv token_env_;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

#ifndef _WIN32
// The POSIX mode bits (Windows files have none to check).
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
#endif

}  // namespace settings_test
