/*
 * Checks the order of the setup steps, the thread each runs on, and how the program's exit treats
 * a mod sync still under way. Fake services write each step into a Recorded. The sync normally
 * runs on a thread of its own, and the steps after it are posted to FakeHandle, whose loop_until
 * plays the main thread's event loop. Setup tests therefore call setup_app_with and then loop
 * until "hotkey", the last step, is recorded. Until then the sync thread may still use the test's
 * locals. The last tests cover the log file's place and the thread that builds the application
 * context.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "lib/lib.h"
#include "loopback/loopback.h"
#include "support/app_log.h"
#include "support/log_capture.h"

namespace {

// Only completes the handle's interface; the hotkey step that the tests observe is the one set up
// in fakes().
class FakeHotkeys : public shell::HotkeyService {
  public:
    support::Status register_key(std::string_view, std::function<void(shell::KeyState)>) override {
        return {};
    }
};

// Work posted to the main thread waits here until the test, standing for the event loop, runs it.
class FakeHandle : public shell::AppHandle {
  public:
    void emit(std::string_view, std::string) override {}
    void run_on_main_thread(std::function<void()> fn) override {
        {
            const std::lock_guard<std::mutex> lock(m);
            posted.push_back(std::move(fn));
        }
        // Notified after the lock is released, so the woken loop does not run straight into a held
        // mutex.
        cv.notify_all();
    }
    // Runs posted work on the calling thread until done() holds; false when nothing more came
    // within the bound.
    bool loop_until(const std::function<bool()>& done) {
        // done() is called without the lock, so it may take another mutex, as Recorded::has does.
        // It is tested only between pieces of work: the piece that makes it true has run to its
        // end, and anything still queued after that stays unrun.
        while (!done()) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(m);
                // The 30 s bound applies to each wait for work, not to the loop as a whole.
                if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return !posted.empty(); })) {
                    return false;
                }
                fn = std::move(posted.front());
                posted.pop_front();
            }
            // Runs outside the lock, because the work may itself post more; run_on_main_thread
            // would then lock the same mutex again and deadlock.
            fn();
        }
        return true;
    }
    support::Result<std::filesystem::path> resource_dir() const override { return dir; }
    shell::HotkeyService& hotkeys() override { return keys; }
    // A Result, so that a test can replace the folder by an error and see setup carry on without
    // one.
    support::Result<std::filesystem::path> dir = std::filesystem::path("/opt/qwisp");
    FakeHotkeys keys;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> posted;
};

// Offers setup a handle and little else. Posted work is kept inside h, so it must be run before
// the app is destroyed.
class FakeApp : public shell::App {
  public:
    shell::AppHandle& handle() override { return h; }
    int run(shell::RunEventHandler) override { return 0; }
    void request_exit() override {}
    FakeHandle h;
};

struct Recorded {
    std::mutex m;  // the sync's steps run on a thread of their own
    std::vector<std::string> calls;
    void call(std::string what) {
        const std::lock_guard<std::mutex> lock(m);
        calls.push_back(std::move(what));
    }
    bool has(const std::string& what) {
        const std::lock_guard<std::mutex> lock(m);
        return std::find(calls.begin(), calls.end(), what) != calls.end();
    }
    // This and the fields below are not covered by m: the outcome is recorded on the main thread,
    // which also reads it.
    std::vector<std::string> log;
    bool archive_found = false;
    std::string outcome;  // "report a/b/c" or "error <text>"
};

// What the fake services answer: the folder goes to the app's handle, the other three are returned
// by the steps in fakes().
struct Scenario {
    support::Result<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> archive;
    support::Result<mod_deploy::ModSyncReport> sync;
    support::Status hotkey;
};

// Each service notes its step and returns the scenario's answer. The scenario is captured by
// value, so it may be gone when a step runs; the Recorded is captured by reference and must
// outlive all of them, including a sync still on its thread.
lib::SetupServices fakes(const Scenario& s, Recorded& r) {
    lib::SetupServices f;
    f.start_loopback_server = [&r](shell::AppHandle&) {
        r.call("loopback");
        // Holds a real pointer, so that the test can later look for the sender in the app's
        // managed state.
        return loopback::LoopbackShutdownSender(std::make_shared<int>(1));
    };
    f.start_uploader = [&r] { r.call("uploader"); };
    f.find_mod_archive = [&r, s](const std::filesystem::path& dir) {
        r.call("find " + dir.string());
        return s.archive;
    };
    f.sync_mod_archive = [&r, s](const std::filesystem::path& p) {
        r.call("sync " + p.string());
        return s.sync;
    };
    f.record_setup_outcome = [&r](bool found, support::Result<mod_deploy::ModSyncReport> res) {
        r.call("record");
        r.archive_found = found;
        // Writes the three flags as digits: {true, false, true} becomes "report 101".
        r.outcome = res ? "report " + std::to_string(res->zip_copied) +
                              std::to_string(res->db_activated) +
                              std::to_string(res->deferred_for_running_game)
                        : "error " + res.error();
    };
    f.register_hotkey = [&r, s](shell::AppHandle&) {
        r.call("hotkey");
        return s.hotkey;
    };
    return f;
}

}  // namespace

TEST(SetupStep, OrderLogLinesAndOutcomesForEveryCase) {
    const mod_deploy::ModSyncReport running{true, false, true};
    // The rows show that no failure stops setup. Without a resource folder, the search and the
    // sync are skipped but the outcome is still recorded, as an error. A missing archive is
    // recorded as an empty report, not an error. A hotkey that cannot be registered leaves only a
    // warning.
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
            // Must span the loop below as well, because the sync and the steps after it log after
            // setup_app_with may have returned.
            testsupport::LogCapture capture;
            EXPECT_TRUE(lib::setup_app_with(app, fakes(c.s, r)).ok()) << c.what;
            // The loop tests its condition only between pieces of work, so a hotkey warning logged
            // after the recorded call is in the capture too.
            EXPECT_TRUE(app.h.loop_until([&] { return r.has("hotkey"); })) << c.what;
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

// The sync may take seconds on a large db.json: the main thread must be back in its loop (mapping
// the window, serving the page) while it runs, and the later steps keep their order.
TEST(SetupStep, TheModSyncDoesNotHoldTheMainThread) {
    const Scenario s{std::filesystem::path("/opt/qwisp"),
                     std::filesystem::path("/opt/qwisp/resources/sceneWright.zip"),
                     mod_deploy::ModSyncReport{true, true, false},
                     {}};
    FakeApp app;
    Recorded r;
    lib::SetupServices services = fakes(s, r);
    std::promise<void> gate;
    // A shared_future because the lambda below takes a copy and is stored in a std::function,
    // which needs a copyable callable; a plain future cannot be copied.
    std::shared_future<void> main_thread_went_on = gate.get_future().share();
    const std::thread::id main_thread = std::this_thread::get_id();
    std::thread::id sync_thread, record_thread, hotkey_thread;
    services.sync_mod_archive = [&, main_thread_went_on](const std::filesystem::path& p) {
        r.call("sync " + p.string());
        sync_thread = std::this_thread::get_id();
        // A sync on the main thread waits here in vain; the bound only keeps the test finite.
        main_thread_went_on.wait_for(std::chrono::seconds(10));
        r.call("sync done");
        return s.sync;
    };
    // Keeps the recording fake, so the wrapper adds the thread check and the step is still
    // recorded.
    auto record = services.record_setup_outcome;
    services.record_setup_outcome = [&, record](bool found,
                                                support::Result<mod_deploy::ModSyncReport> res) {
        record_thread = std::this_thread::get_id();
        record(found, std::move(res));
    };
    auto hotkey = services.register_hotkey;
    services.register_hotkey = [&, hotkey](shell::AppHandle& h) {
        hotkey_thread = std::this_thread::get_id();
        return hotkey(h);
    };

    ASSERT_TRUE(lib::setup_app_with(app, services).ok());
    // Recorded before the gate opens, so it precedes "sync done" whenever setup returned without
    // waiting for the sync.
    r.call("main thread back in its loop");
    gate.set_value();
    ASSERT_TRUE(app.h.loop_until([&] { return r.has("hotkey"); }));

    // Held while r.calls is read directly; has() and call() lock the same mutex and must not be
    // used from here on.
    const std::lock_guard<std::mutex> lock(r.m);
    // Gives the position of the first match; a step that was not recorded counts as one past the
    // last.
    const auto at = [&](const std::string& what) {
        return std::find(r.calls.begin(), r.calls.end(), what) - r.calls.begin();
    };
    EXPECT_LT(at("main thread back in its loop"), at("sync done"));
    std::vector<std::string> steps = r.calls;
    // Whether the sync thread starts before or after this entry is left to the scheduler, so it is
    // removed before the exact comparison.
    std::erase(steps, "main thread back in its loop");
    EXPECT_EQ(steps, (std::vector<std::string>{"loopback", "uploader", "find /opt/qwisp",
                                               "sync /opt/qwisp/resources/sceneWright.zip",
                                               "sync done", "record", "hotkey"}));
    EXPECT_NE(sync_thread, main_thread);
    EXPECT_EQ(record_thread, main_thread);
    EXPECT_EQ(hotkey_thread, main_thread);
    EXPECT_TRUE(r.archive_found);
    EXPECT_EQ(r.outcome, "report 110");
}

// A sync whose end the test decides.
struct HeldSync {
    std::promise<void> gate;
    // Uses gate, so it must stay declared after it.
    std::shared_future<void> released = gate.get_future().share();
    std::once_flag once;
    // May be called again, by the log sink and by the test body: a second set_value would throw,
    // and call_once turns it into nothing.
    void release() {
        std::call_once(once, [&] { gate.set_value(); });
    }
};

const Scenario kSyncing{std::filesystem::path("/opt/qwisp"),
                        std::filesystem::path("/opt/qwisp/resources/sceneWright.zip"),
                        mod_deploy::ModSyncReport{true, true, false},
                        {}};

// Replaces the sync by one that stays between "sync" and "sync done" until held is released. The
// lambda has its own copy of the shared_future, so it does not refer to held, but it does refer to
// r.
lib::SetupServices held_sync(Recorded& r, HeldSync& held) {
    lib::SetupServices services = fakes(kSyncing, r);
    services.sync_mod_archive = [&r, released = held.released](const std::filesystem::path&) {
        r.call("sync");
        released.wait();
        r.call("sync done");
        return support::Result<mod_deploy::ModSyncReport>(kSyncing.sync);
    };
    return services;
}

// Closing the window while the sync rewrites the game's files: the program's exit waits for it,
// up to five seconds, and the final upload pass comes after the sync's end, not in the middle of
// it.
TEST(ExitStep, WaitsUpToFiveSecondsForTheModSyncUnderWay) {
    FakeApp app;
    Recorded r;
    HeldSync held;
    ASSERT_TRUE(lib::setup_app_with(app, held_sync(r, held)).ok());
    // The sync ends once the exit says it waits for it, and for how long; an exit that does not
    // wait never says so.
    auto previous =
        support::set_log_sink([&](support::LogLevel, std::string_view, std::string_view message) {
            if (message.find("exit waits up to 5000 ms for the mod sync under way") !=
                std::string_view::npos) {
                held.release();
            }
        });
    // Keeps the program's own bound, which is what the 5000 ms in the message checks; only the
    // upload is replaced.
    lib::ExitServices services = lib::exit_services();
    services.flush_log_upload = [&] { r.call("flush"); };
    // On another thread, so that an exit that does not end becomes a failure with a message
    // instead of blocking the test.
    auto exit = std::async(std::launch::async, [&] { lib::on_exit_with(services); });
    // Generous: it only tells an exit that said its bound from one that did not.
    if (exit.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the exit did not say it waits up to 5000 ms";
    }
    // Needed when the message never came: without it the sync would stay held and the loop below
    // would run into its bound. After a release by the sink it does nothing.
    held.release();
    exit.wait();
    // Only after the exit has ended, since its messages are what the sink listens for, and before
    // held, which the sink refers to, goes away.
    support::set_log_sink(previous);
    // Runs the steps posted after the sync, which still use app and r.
    ASSERT_TRUE(app.h.loop_until([&] { return r.has("hotkey"); }));

    const std::lock_guard<std::mutex> lock(r.m);
    const auto at = [&](const std::string& what) {
        return std::find(r.calls.begin(), r.calls.end(), what) - r.calls.begin();
    };
    // "sync done" is recorded before the sync returns, so this order shows that the upload waited
    // for its end.
    EXPECT_LT(at("sync done"), at("flush"));
}

// A sync held up for good (a stuck network drive) must not keep the program from ending.
TEST(ExitStep, AbandonsASyncThatOutlastsItsBoundAndSaysSo) {
    FakeApp app;
    Recorded r;
    HeldSync held;
    ASSERT_TRUE(lib::setup_app_with(app, held_sync(r, held)).ok());
    std::vector<std::string> log;
    {
        testsupport::LogCapture capture;
        auto exit = std::async(std::launch::async, [&] {
            // A short bound in place of the program's own; the sync is held far longer, so the
            // exit has to give up.
            lib::on_exit_with({std::chrono::milliseconds(50), [&] { r.call("flush"); }});
        });
        // Generous: it only tells an exit that waits for ever from one that went on.
        if (exit.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "exit still waits for the sync";
        }
        log = capture.lines();  // before the sync's own line
        // Lets the abandoned sync go on. Its thread outlived the exit's wait and still refers to
        // r.
        held.release();
        exit.wait();
    }
    // Needed although the exit is over: r and app must not be destroyed until the sync and the
    // steps after it have run.
    ASSERT_TRUE(app.h.loop_until([&] { return r.has("hotkey"); }));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "INFO app_lib exit waits up to 50 ms for the mod sync under way",
                       "WARN app_lib exit abandoned the mod sync still under way after 50 ms"}));
    const std::lock_guard<std::mutex> lock(r.m);
    const auto at = [&](const std::string& what) {
        return std::find(r.calls.begin(), r.calls.end(), what) - r.calls.begin();
    };
    // The reverse of the order in the test before: the upload went ahead while the sync was still
    // held.
    EXPECT_LT(at("flush"), at("sync done"));
}

// With no thread to be had (the process at its limit), the sync runs on the main thread rather
// than never, and the later steps follow it as usual.
TEST(SetupStep, WithoutAThreadTheModSyncRunsOnTheMainThread) {
    FakeApp app;
    Recorded r;
    lib::SetupServices services = fakes(kSyncing, r);
    // Refuses every thread with an error, which setup has to treat as a reason to run the sync
    // itself.
    services.start_thread = [](std::function<void()>) -> support::Result<support::Thread> {
        return support::err("starting thread mod-sync: Resource temporarily unavailable");
    };
    const std::thread::id main_thread = std::this_thread::get_id();
    std::thread::id sync_thread;
    // Keeps the recording fake, so the call list below stays comparable with that of the threaded
    // case.
    auto sync = services.sync_mod_archive;
    services.sync_mod_archive = [&, sync](const std::filesystem::path& p) {
        sync_thread = std::this_thread::get_id();
        return sync(p);
    };
    ASSERT_TRUE(lib::setup_app_with(app, services).ok());
    ASSERT_TRUE(app.h.loop_until([&] { return r.has("hotkey"); }));
    EXPECT_EQ(sync_thread, main_thread);
    // Read without the lock: no second thread was started, so nothing else writes to it.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"loopback", "uploader", "find /opt/qwisp",
                                                 "sync /opt/qwisp/resources/sceneWright.zip",
                                                 "record", "hotkey"}));
    EXPECT_EQ(r.outcome, "report 110");
}

TEST(Startup, LogFileTargetIsTheDataFoldersLogs) {
    const auto t = lib::log_file_target();
    // Only the last part of the folder's path is compared.
    EXPECT_EQ(t.folder.filename(), "logs");
    EXPECT_EQ(t.stem, "dravex-qwisp");
}

// Checks both ends of the hand-over: the maker runs on another thread with a large stack, and its
// result, error or exception comes back to the caller as a Result.
TEST(Startup, ContextIsBuiltOnAnEightMegabyteThread) {
    size_t stack = 0;
    pthread_t caller = pthread_self();
    bool other_thread = false;
    auto ok = lib::create_context_on_thread([&]() -> support::Result<shell::AppContext> {
        pthread_attr_t attr;
        // Reads the attributes of the running thread, so the size is that of the stack actually in
        // use. The attribute object has to be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        // pthread_t is opaque, so it is compared with pthread_equal and not with an operator.
        other_thread = !pthread_equal(caller, pthread_self());
        shell::AppContext ctx;
        ctx.product_name = "made";
        return ctx;
    });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->product_name, "made");
    EXPECT_TRUE(other_thread);
    // At least 8 MiB, as the system may grant a little more than was asked for.
    EXPECT_GE(stack, 8u * 1024 * 1024);

    testing::internal::CaptureStderr();
    auto failed = lib::create_context_on_thread(
        []() -> support::Result<shell::AppContext> { return support::err("bad version"); });
    // Also ends the capture. gtest allows one capture of stderr at a time, so this must come
    // before the next CaptureStderr.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.ok());
    // The result carries a general text; the cause, "bad version", goes to stderr alone.
    EXPECT_EQ(failed.error(), "the generated application context failed during its creation");
    EXPECT_EQ(err, "creating the application context failed: bad version\n");

    // What escapes the maker is that failure too, not the end of the program.
    testing::internal::CaptureStderr();
    // An exception that leaves a thread's function ends the process through std::terminate, so it
    // has to be caught on the maker's thread and turned into a result.
    auto thrown = lib::create_context_on_thread(
        []() -> support::Result<shell::AppContext> { throw std::runtime_error("no memory"); });
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no memory"), std::string::npos);
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error(), "the generated application context failed during its creation");
}
