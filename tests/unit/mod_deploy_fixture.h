#pragma once
// Game folders made in a temp folder, with every outside folder the search might reach pointed
// into it, so no test can see or touch a real game installation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "support/utf16.h"

namespace mod_deploy_test {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;
using testsupport::TempDir;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class ModDeployTest : public ::testing::Test {
  protected:
    // local: the test's local application data; docs: its Documents. Under a name that is not
    // ASCII, as a user's profile folder may be.
    fs::path root() const { return root_; }
    fs::path local() const { return root() / "local"; }
    fs::path docs() const { return root() / "docs"; }
    fs::path game_root() const { return local() / "Dravex"; }
    fs::path default_mods() const { return game_root() / "Dravex.trek" / "current" / "mods"; }
    fs::path data_dir() const { return root() / "data"; }

    void make_dir(const fs::path& p) const { fs::create_directories(p); }
    void set_running(bool running) {
        running_.emplace("DRAVEX_QWISP_TEST_PROCESS_RUNNING",
                         running ? std::optional<std::string>("1") : std::nullopt);
    }

  private:
    static std::string utf8(const fs::path& p) { return support::path_to_utf8(p); }

    TempDir tmp_;
    fs::path root_ = tmp_.path() / support::path_from_utf8("Jörg 日本");
    testsupport::ScopedKnownFolder known_local_{platform::KnownFolder::LocalAppData,
                                                root_ / "home" / ".local" / "share"};
    testsupport::ScopedKnownFolder known_docs_{platform::KnownFolder::Documents,
                                               root_ / "home" / "Documents"};
    ScopedEnv app_data_{"DRAVEX_QWISP_APP_DATA_DIR", utf8(root_ / "data")};
    ScopedEnv local_{"DRAVEX_QWISP_TEST_DATA_LOCAL_DIR", utf8(root_ / "local")};
    ScopedEnv docs_{"DRAVEX_QWISP_TEST_DOCUMENTS_DIR", utf8(root_ / "docs")};
    ScopedEnv mods_{"DRAVEX_QWISP_TEST_MODS_DIR", std::nullopt};
    ScopedEnv settings_{"DRAVEX_QWISP_TEST_SETTINGS_DIR", utf8(root_ / "settings")};
    std::optional<ScopedEnv> running_{std::in_place, "DRAVEX_QWISP_TEST_PROCESS_RUNNING",
                                      std::nullopt};
};

}  // namespace mod_deploy_test
