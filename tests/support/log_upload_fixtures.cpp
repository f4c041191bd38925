#include "support/log_upload_fixtures.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "support/app_log.h"

namespace log_upload_test {
namespace {
constexpr const char* kDataDirVar = "DRAVEX_QWISP_APP_DATA_DIR";
}  // namespace

TempDataDir::TempDataDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qwisp-logup-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    dir_ = made ? std::filesystem::path(made) : std::filesystem::path(templ);
    if (const char* v = std::getenv(kDataDirVar)) {
        previous_ = v;
        had_previous_ = true;
    }
    ::setenv(kDataDirVar, dir_.c_str(), 1);
}

TempDataDir::~TempDataDir() {
    if (had_previous_) {
        ::setenv(kDataDirVar, previous_.c_str(), 1);
    } else {
        ::unsetenv(kDataDirVar);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) {
        previous_ = v;
        had_previous_ = true;
    }
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_previous_) {
        ::setenv(name_.c_str(), previous_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string random_token() {
    std::random_device rd;
    std::string out;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 48; ++i) {
        out += hex[rd() % 16];
    }
    return out;
}

}  // namespace log_upload_test
