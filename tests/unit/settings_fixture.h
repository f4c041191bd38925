#pragma once
// Temporary folders and environment overrides for the settings tests.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace settings_test {

class TempDir {
  public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "qwisp-settings-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) a variable for the scope, restoring the old value afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name_.c_str(), v->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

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

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace settings_test
