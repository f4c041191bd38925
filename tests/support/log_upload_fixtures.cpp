/*
 * Implements the folder, environment, file and token helpers of the uploader's tests.
 */
#include "support/log_upload_fixtures.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "support/app_log.h"
#include "support/utf16.h"

namespace log_upload_test {

// dir_ is declared before env_, so the folder exists when its path is read, and the variable is
// restored before the folder object goes.
TempDataDir::TempDataDir()
    : env_("DRAVEX_QWISP_APP_DATA_DIR", support::path_to_utf8(dir_.path())) {}

TempDataDir::~TempDataDir() = default;

ScopedEnv::ScopedEnv(const char* name, const std::filesystem::path& value)
    : env_(name, support::path_to_utf8(value)) {}

std::string read_all(const std::filesystem::path& p) {
    // Binary mode keeps bytes unchanged; a file that cannot be opened reads as an empty string.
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
