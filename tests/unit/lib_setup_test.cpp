#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>

#include "lib.h"
#include "loopback.h"
#include "support/app_log.h"
#include "support/log_capture.h"

namespace {

class FakeHotkeys : public shell::HotkeyService {
  public:
    support::Status register_key(std::string_view, std::function<void(shell::KeyState)>) override {
        return {};
    }
};

class FakeHandle : public shell::AppHandle {
  public:
    void emit(std::string_view, std::string) override {}
    void run_on_main_thread(std::function<void()> fn) override { fn(); }
    support::Result<std::filesystem::path> resource_dir() const override { return dir; }
    shell::HotkeyService& hotkeys() override { return keys; }
    support::Result<std::filesystem::path> dir = std::filesystem::path("/opt/qwisp");
    FakeHotkeys keys;
};

class FakeApp : public shell::App {
  public:
    shell::AppHandle& handle() override { return h; }
    int run(shell::RunEventHandler) override { return 0; }
    void request_exit() override {}
    FakeHandle h;
};

struct Recorded {
    std::vector<std::string> calls;
    std::vector<std::string> log;
    bool archive_found = false;
    std::string outcome;  // "report a/b/c" or "error <text>"
};

struct Scenario {
    support::Result<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> archive;
    support::Result<mod_deploy::ModSyncReport> sync;
    support::Status hotkey;
};

lib::SetupServices fakes(const Scenario& s, Recorded& r) {
    lib::SetupServices f;
    f.start_loopback_server = [&r](shell::AppHandle&) {
        r.calls.push_back("loopback");
        return loopback::LoopbackShutdownSender(std::make_shared<int>(1));
    };
    f.start_uploader = [&r] { r.calls.push_back("uploader"); };
    f.find_mod_archive = [&r, s](const std::filesystem::path& dir) {
        r.calls.push_back("find " + dir.string());
        return s.archive;
    };
    f.sync_mod_archive = [&r, s](const std::filesystem::path& p) {
        r.calls.push_back("sync " + p.string());
        return s.sync;
    };
    f.record_setup_outcome = [&r](bool found, support::Result<mod_deploy::ModSyncReport> res) {
        r.calls.push_back("record");
        r.archive_found = found;
        r.outcome = res ? "report " + std::to_string(res->zip_copied) +
                              std::to_string(res->db_activated) +
                              std::to_string(res->deferred_for_running_game)
                        : "error " + res.error();
    };
    f.register_hotkey = [&r, s](shell::AppHandle&) {
        r.calls.push_back("hotkey");
        return s.hotkey;
    };
    return f;
}

}  // namespace

TEST(SetupStep, OrderLogLinesAndOutcomesForEveryCase) {
    const mod_deploy::ModSyncReport running{true, false, true};
    struct Case {
        const char* what;
        Scenario s;
        std::vector<std::string> calls;
        std::vector<std::string> log;
        bool archive_found;
        std::string outcome;
    } cases[] = {
        {"no resource folder",
         {support::err("unknown path"), std::nullopt, mod_deploy::ModSyncReport{}, {}},
         {"loopback", "uploader", "record", "hotkey"},
         {"WARN app_lib Bundled mod sync skipped: no resource dir: unknown path"},
         false,
         "error no resource dir: unknown path"},
        {"no archive",
         {std::filesystem::path("/opt/qwisp"), std::nullopt, mod_deploy::ModSyncReport{}, {}},
         {"loopback", "uploader", "find /opt/qwisp", "record", "hotkey"},
         {"WARN app_lib Bundled mod zip not found under /opt/qwisp (looked for "
          "resources/sceneWright.zip); the game keeps its current mod"},
         false,
         "report 000"},
        {"sync report while the game runs",
         {std::filesystem::path("/opt/qwisp"),
          std::filesystem::path("/opt/qwisp/resources/sceneWright.zip"), running,
          support::err("unsupported hotkey: F11")},
         {"loopback", "uploader", "find /opt/qwisp", "sync /opt/qwisp/resources/sceneWright.zip",
          "record", "hotkey"},
         {"INFO app_lib Bundled mod sync from /opt/qwisp/resources/sceneWright.zip: "
          "zip_copied=true db_activated=false deferred_for_running_game=true",
          "WARN app_lib Voice hotkey not registered: unsupported hotkey: F11"},
         true,
         "report 101"},
        {"sync error",
         {std::filesystem::path("/opt/qwisp"),
          std::filesystem::path("/opt/qwisp/sceneWright.zip"),
          support::err("Dravex mods folder not found"),
          {}},
         {"loopback", "uploader", "find /opt/qwisp", "sync /opt/qwisp/sceneWright.zip", "record",
          "hotkey"},
         {"WARN app_lib Bundled mod sync skipped: Dravex mods folder not found"},
         true,
         "error Dravex mods folder not found"},
    };
    for (const auto& c : cases) {
        FakeApp app;
        app.h.dir = c.s.resource_dir;
        Recorded r;
        {
            testsupport::LogCapture capture;
            EXPECT_TRUE(lib::setup_app_with(app, fakes(c.s, r)).ok()) << c.what;
            r.log = capture.lines();
        }
        EXPECT_EQ(r.calls, c.calls) << c.what;
        EXPECT_EQ(r.log, c.log) << c.what;
        EXPECT_EQ(r.archive_found, c.archive_found) << c.what;
        EXPECT_EQ(r.outcome, c.outcome) << c.what;
        // The sender stays in the managed state for the life of the application.
        EXPECT_NE(app.state<loopback::LoopbackShutdownSender>(), nullptr) << c.what;
    }
}

TEST(Startup, LogFileTargetIsTheDataFoldersLogs) {
    const auto t = lib::log_file_target();
    EXPECT_EQ(t.folder.filename(), "logs");
    EXPECT_EQ(t.stem, "dravex-qwisp");
}

TEST(Startup, ContextIsBuiltOnAnEightMegabyteThread) {
    size_t stack = 0;
    pthread_t caller = pthread_self();
    bool other_thread = false;
    auto ok = lib::create_context_on_thread([&]() -> support::Result<shell::AppContext> {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(caller, pthread_self());
        shell::AppContext ctx;
        ctx.product_name = "made";
        return ctx;
    });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->product_name, "made");
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, 8u * 1024 * 1024);

    testing::internal::CaptureStderr();
    auto failed = lib::create_context_on_thread(
        []() -> support::Result<shell::AppContext> { return support::err("bad version"); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "the generated application context failed during its creation");
    EXPECT_EQ(err, "creating the application context failed: bad version\n");

    // What escapes the maker is that failure too, not the end of the program.
    testing::internal::CaptureStderr();
    auto thrown = lib::create_context_on_thread(
        []() -> support::Result<shell::AppContext> { throw std::runtime_error("no memory"); });
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no memory"), std::string::npos);
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error(), "the generated application context failed during its creation");
}
