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
    // local: the test's local application data; docs: its Documents.
    fs::path root() const { return tmp_.path(); }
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
    TempDir tmp_;
    ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
    ScopedEnv xdg_data_{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv xdg_docs_{"XDG_DOCUMENTS_DIR", std::nullopt};
    ScopedEnv app_data_{"DRAVEX_QWISP_APP_DATA_DIR", (tmp_.path() / "data").string()};
    ScopedEnv local_{"DRAVEX_QWISP_TEST_DATA_LOCAL_DIR", (tmp_.path() / "local").string()};
    ScopedEnv docs_{"DRAVEX_QWISP_TEST_DOCUMENTS_DIR", (tmp_.path() / "docs").string()};
    ScopedEnv mods_{"DRAVEX_QWISP_TEST_MODS_DIR", std::nullopt};
    ScopedEnv settings_{"DRAVEX_QWISP_TEST_SETTINGS_DIR", (tmp_.path() / "settings").string()};
    std::optional<ScopedEnv> running_{std::in_place, "DRAVEX_QWISP_TEST_PROCESS_RUNNING",
                                      std::nullopt};
};

}  // namespace mod_deploy_test
