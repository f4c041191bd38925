// The Win32 window host with a stand-in for the page's view: the window, the message loop, work
// posted from other threads, the page's calls, events to the page, the hot key, the self-updater
// and the exit.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "shell/win32/host.h"
#include "support/alloc_fault.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/utf16.h"

// The C++ rules let a program replace the global operator new only once, so this line must not be
// repeated in another source file of the same test program.
QWISP_REPLACE_GLOBAL_NEW();

namespace {

using nlohmann::json;

// Records what the host hands the view; the host calls it on the main thread only.
struct ViewLog {
    // Must be set before the host is built: no thread has the id 0, so with the default a call on
    // the right thread would count as off the main thread.
    DWORD main_thread = 0;
    bool off_main_thread = false;
    std::vector<RECT> bounds;
    std::vector<std::string> events;
    int focused = 0;
    // Filled in by the view factories of the tests that play the page; their setup steps send
    // calls through it. It stays null in a test that sends none.
    shell::win32::PageCallSink* sink = nullptr;
};

// The view keeps only a reference to the log, because the host owns the view and may destroy it
// before the test reads the results. The log must therefore be declared before the host, so that
// it outlives it.
class StandInView : public shell::win32::WebView {
  public:
    explicit StandInView(ViewLog& log) : log_(log) {}
    void set_bounds(const RECT& client) override {
        note();
        log_.bounds.push_back(client);
    }
    void deliver_event(const std::string& detail_json) override {
        note();
        log_.events.push_back(detail_json);
    }
    void focus() override {
        note();
        ++log_.focused;
    }

  private:
    // The flag is sticky: one call on a wrong thread keeps it set, whatever the later calls do.
    void note() { log_.off_main_thread |= GetCurrentThreadId() != log_.main_thread; }
    ViewLog& log_;
};

// Later checks depend on these values. The size is compared with the client area in the
// display-scale test, and the version is both the reply to plugin:app|version and the one an
// update is measured against.
shell::AppContext context(std::string title) {
    shell::AppContext ctx;
    shell::WindowConfig window;
    window.title = std::move(title);
    window.width = 400;
    window.height = 300;
    ctx.windows.push_back(window);
    ctx.package.name = "dravex-qwisp";
    ctx.package.version_text = "0.2.654";
    return ctx;
}

// Wine makes top-level windows only with an X display; ctest gives these tests their own.
#define QWISP_NEEDS_DISPLAY()                                             \
    do {                                                                  \
        const char* display = std::getenv("DISPLAY");                     \
        if (display == nullptr || *display == '\0') {                     \
            GTEST_SKIP() << "needs a display (ctest runs it under Xvfb)"; \
        }                                                                 \
    } while (0)

// FindWindowW compares the whole title, so "Qwisp" does not match "Qwisp keys". A test that looks
// for its window needs a title that no other open window of this class has.
HWND find_window(const std::string& title) {
    return FindWindowW(L"DravexQwispWindow", support::to_wide(title).c_str());
}

// The setup step starts a thread that posts 50 numbered tasks and then a close message. One shared
// list collects the setup, the run events and the tasks, so comparing it with the expected list
// checks the order across these sources and not just within one of them.
TEST(WindowsShellHost, RunsSetupThenPostedWorkInOrderOnTheMainThreadUntilTheWindowCloses) {
    QWISP_NEEDS_DISPLAY();
    const std::string title = "Qwisp — Jürgen's 中 window";
    std::vector<std::string> seen;  // touched on the main thread only
    // The test calls run itself, so the thread it is on now is the host's main thread.
    DWORD main_thread = GetCurrentThreadId();
    bool all_on_main = true;
    std::thread poster;
    shell::win32::HostParts parts;
    parts.setup = [&](shell::App& app) -> support::Status {
        all_on_main &= GetCurrentThreadId() == main_thread;
        HWND w = find_window(title);  // the title reaches the system as UTF-16
        seen.push_back(w != nullptr && IsWindowVisible(w) ? "setup with window" : "setup");
        shell::AppHandle& h = app.handle();
        // The handle is captured by reference and belongs to the application, so the thread has to
        // be joined before the application is reset. The thread itself does not touch the list;
        // the tasks it posts do, on the main thread.
        poster = std::thread([&h, &seen, &all_on_main, main_thread, title] {
            for (int i = 0; i < 50; ++i) {
                h.run_on_main_thread([&seen, &all_on_main, main_thread, i] {
                    all_on_main &= GetCurrentThreadId() == main_thread;
                    seen.push_back("task " + std::to_string(i));
                });
            }
            // Closed the way the user's click on the close box closes it.
            h.run_on_main_thread([title] { PostMessageW(find_window(title), WM_CLOSE, 0, 0); });
        });
        return {};
    };
    auto app = shell::win32::build_host(context(title), std::move(parts));
    ASSERT_TRUE(app.ok()) << app.error();
    const int code = (*app)->run([&](shell::AppHandle&, shell::RunEvent e) {
        all_on_main &= GetCurrentThreadId() == main_thread;
        seen.push_back(e == shell::RunEvent::Ready ? "ready" : "exit");
    });
    // The close message is the last thing the thread posts, so by the time run has returned it has
    // little left to do. Joining it here also ends its use of the captured variables.
    poster.join();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(all_on_main);
    // The thread starts during setup, yet "ready" has to come before "task 0": work posted early
    // waits until the setup step and the Ready event are over. The full list has 53 entries: two,
    // then the 50 tasks, then "exit".
    std::vector<std::string> want = {"setup with window", "ready"};
    for (int i = 0; i < 50; ++i) {
        want.push_back("task " + std::to_string(i));
    }
    want.push_back("exit");
    EXPECT_EQ(seen, want);
    // The window has to be gone once run returns, although the application object still exists.
    EXPECT_EQ(find_window(title), nullptr);
    // Work posted once the application is gone is dropped, not run and not a crash.
    bool ran = false;
    (*app)->handle().run_on_main_thread([&] { ran = true; });
    app->reset();
    MSG msg;
    // If the late task had been left in this thread's message queue, dispatching what remains
    // would run it here. The check on the flag comes after the pump for that reason.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
    }
    EXPECT_FALSE(ran);
}

// The setup step plays the page: it sends calls straight into the sink that the view factory
// received and collects the replies. A second thread then emits two events and ends the loop, and
// the test compares commands, replies and events as exact text.
TEST(WindowsShellHost, ThePageCallsThroughTheViewAndHearsEvents) {
    QWISP_NEEDS_DISPLAY();
    ViewLog log;
    log.main_thread = GetCurrentThreadId();
    std::vector<std::pair<std::string, std::string>> commands;
    std::vector<std::string> replies;
    shell::win32::HostParts parts;
    parts.web_view = [&](HWND window, const shell::AppContext&, shell::win32::PageCallSink& sink)
        -> support::Result<std::unique_ptr<shell::win32::WebView>> {
        EXPECT_NE(window, nullptr);
        log.sink = &sink;
        // The start is reported from inside the factory, before the host has been given the view.
        // The host has to cope with that order as well as with a view that answers later.
        sink.on_view_started();
        return std::unique_ptr<shell::win32::WebView>(std::make_unique<StandInView>(log));
    };
    parts.handler = [&](shell::AppHandle&, const std::string& name, const std::string& args,
                        std::shared_ptr<shell::CommandReply> reply) {
        // Returning false tells the host that the command is not known here, and the host then
        // makes the "not found" reply itself.
        if (name != "get_voice_settings") {
            return false;
        }
        commands.emplace_back(name, args);
        // The text handed to resolve is JSON and goes into the reply's "value" as it is, so the
        // page gets an object and not a quoted string.
        reply->resolve(R"({"hotkey":"F9"})");
        return true;
    };
    std::thread emitter;
    parts.setup = [&](shell::App& app) -> support::Status {
        // The second argument says whether the call comes from the program's own page. Call 3
        // passes false for a command that call 1 may use, so the origin alone makes the
        // difference.
        auto call = [&](const std::string& text, bool local = true) {
            log.sink->on_page_call(text, local,
                                   [&](std::string reply) { replies.push_back(reply); });
        };
        call(R"({"id":1,"cmd":"get_voice_settings","args":{"x":"ü"}})");
        call(R"({"id":2,"cmd":"no_such_command"})");
        call(R"({"id":3,"cmd":"get_voice_settings"})", false);
        call(R"({"id":4,"cmd":"plugin:app|version"})");
        call(R"({"id":5,"cmd":"plugin:window|title"})");
        // This operation is missing from the permissions below, so it is refused by name before
        // the question of whether the host offers it comes up.
        call(R"({"id":6,"cmd":"plugin:tray|new"})");
        // The closing brace is missing, so the text does not parse. Not even the id can be taken
        // from it, and the reply carries a null id.
        call(R"({"id":7)");
        // The operation itself is granted, but its grant names no address. The reply therefore
        // refuses the address and not the command.
        call(
            R"({"id":8,"cmd":"plugin:opener|open_url","args":{"url":"https://elsewhere.example/"}})");
        // The string is raw, so each double backslash reaches the JSON parser, which turns it into
        // one. The path is then C:\Users\Jürgen\db.json, and its last part is the expected answer.
        call(
            R"({"id":9,"cmd":"plugin:path|basename","args":{"path":"C:\\Users\\Jürgen\\db.json"}})");
        // A list of calls is answered by one list, in the calls' order.
        call(
            R"([{"id":10,"cmd":"plugin:app|version"},{"id":11,"cmd":"no_such_command"},{"id":12}])");
        // Events come from any thread and reach the view on the main thread, in order.
        shell::AppHandle& h = app.handle();
        emitter = std::thread([&h] {
            h.emit("voice-phase", R"("listening")");
            h.emit("voice-error", R"("Microphone is off")");
            // The quit is posted from a task that is itself posted after the two events. This
            // second trip through the queue gives the events time to reach the view before the
            // loop ends.
            h.run_on_main_thread([&h] { h.run_on_main_thread([] { PostQuitMessage(0); }); });
        });
        return {};
    };
    shell::PermissionList permissions;
    for (const char* op : {"plugin:app|version", "plugin:window|title", "plugin:opener|open_url",
                           "plugin:path|basename"}) {
        // The plug-in operations are granted to the window "main" one by one. The program's own
        // command get_voice_settings has no entry here and still works for the local page.
        permissions.allowed[op].push_back(shell::GrantEntry{{"main"}, {}, true, "", {}});
    }
    auto ctx = context("Qwisp");
    ctx.permissions = permissions;
    auto app = shell::win32::build_host(std::move(ctx), std::move(parts));
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ((*app)->run({}), 0);
    emitter.join();

    EXPECT_FALSE(log.off_main_thread);
    ASSERT_FALSE(log.bounds.empty());
    EXPECT_GT(log.bounds.front().right, 0);
    // Only call 1 may leave a trace. Call 3 uses the same command name, so a second entry would
    // mean that a refused call had reached the handler.
    EXPECT_EQ(
        commands,
        (std::vector<std::pair<std::string, std::string>>{{"get_voice_settings", R"({"x":"ü"})"}}));
    // Ten messages give ten replies, since the list counts as one. In that list the entry without
    // a command is refused under its own id 12, unlike the unreadable message, and does not spoil
    // its neighbours.
    EXPECT_EQ(
        replies,
        (std::vector<std::string>{
            R"({"id":1,"ok":true,"value":{"hotkey":"F9"}})",
            R"({"id":2,"ok":false,"error":"Command no_such_command not found"})",
            R"({"id":3,"ok":false,"error":"Command get_voice_settings not allowed by ACL"})",
            R"({"id":4,"ok":true,"value":"0.2.654"})", R"({"id":5,"ok":true,"value":"Qwisp"})",
            R"({"id":6,"ok":false,"error":"Command plugin:tray|new not allowed by ACL"})",
            R"({"id":null,"ok":false,"error":"invalid call"})",
            R"({"id":8,"ok":false,"error":"Not allowed to open url https://elsewhere.example/"})",
            R"({"id":9,"ok":true,"value":"db.json"})",
            R"([{"id":10,"ok":true,"value":"0.2.654"},)"
            R"({"id":11,"ok":false,"error":"Command no_such_command not found"},)"
            R"({"id":12,"ok":false,"error":"invalid call"}])"}));
    EXPECT_EQ(log.events, (std::vector<std::string>{
                              R"({"event":"voice-phase","payload":"listening"})",
                              R"({"event":"voice-error","payload":"Microphone is off"})"}));
}

// Each allocation of a call's handling fails in turn, from the message's reading to the reply's
// making: every time the view still gets exactly one reply to hand back to the page.
TEST(WindowsShellHost, EveryPageCallIsAnsweredWhicheverAllocationFails) {
    // Each message is sent again and again with the fault moved one allocation further, until a
    // run gets through without meeting it. If a message needed five allocations, runs 1 to 5 would
    // each lose one and run 6 would end the loop.
    QWISP_NEEDS_DISPLAY();
    namespace fault = testsupport::alloc_fault;
    ViewLog log;
    log.main_thread = GetCurrentThreadId();
    int problems = 0;
    int faults = 0;
    shell::win32::HostParts parts;
    parts.web_view = [&](HWND, const shell::AppContext&, shell::win32::PageCallSink& sink)
        -> support::Result<std::unique_ptr<shell::win32::WebView>> {
        log.sink = &sink;
        sink.on_view_started();
        return std::unique_ptr<shell::win32::WebView>(std::make_unique<StandInView>(log));
    };
    parts.handler = [](shell::AppHandle&, const std::string& name, const std::string& args,
                       std::shared_ptr<shell::CommandReply> reply) {
        if (name != "echo") {
            return false;
        }
        reply->resolve(args);
        return true;
    };
    // The whole sweep runs inside the setup step, on the main thread. Each reply has to arrive
    // before on_page_call returns, because the replies are counted directly after it.
    parts.setup = [&](shell::App&) -> support::Status {
        // The messages take different ways through the host: the program's own handler, two
        // built-in operations, and a list in which one call succeeds and one is unknown.
        for (const std::string message :
             {R"({"id":1,"cmd":"echo","args":{"x":"ü"}})",
              R"({"id":2,"cmd":"plugin:window|title"})", R"({"id":3,"cmd":"plugin:app|version"})",
              R"([{"id":4,"cmd":"echo"},{"id":5,"cmd":"nothing"}])"}) {
            for (long n = 1;; ++n) {
                std::vector<std::string> replies;
                replies.reserve(4);  // the carrier itself never allocates
                // The callback and the copy of the message are made before the fault is armed, so
                // that a failure cannot hit the test's own preparations.
                std::function<void(std::string)> send = [&replies](std::string r) {
                    replies.push_back(std::move(r));
                };
                std::string text = message;
                bool threw = false;
                // From here until stop() the test only moves objects it already has, so the
                // failing allocation belongs to the host's handling.
                fault::fail_nth(n);
                try {
                    log.sink->on_page_call(std::move(text), true, std::move(send));
                } catch (...) {
                    threw = true;
                }
                // The fault is switched off before the results are looked at, because reporting a
                // failure allocates memory too. The return value tells whether the n-th allocation
                // was reached.
                if (!fault::stop()) {
                    break;  // the handling made fewer than n allocations
                }
                ++faults;
                // Only the number of replies is checked. Their text may differ, depending on
                // whether the failed allocation could still be made up for or turned into an error
                // reply.
                if (threw || replies.size() != 1) {
                    ++problems;
                    ADD_FAILURE() << message << ", allocation " << n
                                  << " failed: " << (threw ? "thrown into the view, " : "")
                                  << replies.size() << " replies";
                }
            }
        }
        PostQuitMessage(0);
        return {};
    };
    auto ctx = context("Qwisp faults");
    for (const char* op : {"plugin:app|version", "plugin:window|title"}) {
        ctx.permissions.allowed[op].push_back(shell::GrantEntry{{"main"}, {}, true, "", {}});
    }
    auto app = shell::win32::build_host(std::move(ctx), std::move(parts));
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ((*app)->run({}), 0);
    // Guards against an empty pass: if no fault took effect, the loops would end at n = 1 with no
    // problem counted.
    EXPECT_GT(faults, 20);
    EXPECT_EQ(problems, 0);
}

TEST(WindowsShellHost, TheHotKeyReachesTheMainThreadOnlyWithItsPlugin) {
    QWISP_NEEDS_DISPLAY();
    std::vector<shell::KeyState> keys;
    DWORD main_thread = GetCurrentThreadId();
    bool on_main = true;
    std::string refusal;
    shell::win32::HostParts parts;
    // Registering this plug-in is what gives the first host its hot keys; the second host below is
    // built without it.
    parts.plugins.push_back(shell::global_shortcut_plugin());
    parts.setup = [&](shell::App& app) -> support::Status {
        auto st = app.handle().hotkeys().register_key("F9", [&](shell::KeyState s) {
            on_main &= GetCurrentThreadId() == main_thread;
            keys.push_back(s);
            // The release ends the loop, so run returns only after both key states have come
            // through and the list can be compared.
            if (s == shell::KeyState::Released) {
                app.request_exit();
            }
        });
        EXPECT_TRUE(st.ok()) << st.error();
        // The press and the release are injected during setup, before the loop runs, and have to
        // be kept until it hands them to the callback.
        for (bool up : {false, true}) {
            INPUT in{};
            in.type = INPUT_KEYBOARD;
            in.ki.wVk = VK_F9;
            in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
            SendInput(1, &in, sizeof in);
        }
        return {};
    };
    auto app = shell::win32::build_host(context("Qwisp keys"), std::move(parts));
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ((*app)->run({}), 0);
    EXPECT_TRUE(on_main);
    EXPECT_EQ(keys, (std::vector{shell::KeyState::Pressed, shell::KeyState::Released}));
    // The first host is destroyed before the second is built, so F9 being held by it cannot be the
    // cause of the refusal that follows.
    app->reset();

    auto without = shell::win32::build_host(context("Qwisp no keys"), {});
    ASSERT_TRUE(without.ok());
    // The hot keys can be asked for without running the loop. The refusal comes back as an error
    // text and not as a crash on a missing service.
    auto st = (*without)->handle().hotkeys().register_key("F9", [](shell::KeyState) {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "the global-shortcut plug-in is not registered");
}

std::string updater_fixture(const std::string& name) {
    return platform::read_file(std::string(QWISP_SOURCE_DIR) + "/tests/fixtures/updater/" + name)
        .value();
}

struct PageStep {
    // Runs on the driver thread just before the call is sent, after the previous reply has come,
    // so it can change what the server offers between two calls.
    std::function<void()> before;  // may be empty
    std::string call;
};

// The flag is taken inside the reply callback, so it tells which thread delivered the reply and
// not which one sent the call.
struct PageAnswer {
    std::string reply;
    bool off_main_thread = false;
};

// Runs a host with these plug-ins and sends the page's calls one at a time through its view,
// each after the reply to the one before; the loop ends after the last reply.
std::vector<PageAnswer> drive_page(shell::AppContext ctx, std::vector<shell::Plugin> plugins,
                                   const std::vector<PageStep>& steps) {
    ViewLog log;
    log.main_thread = GetCurrentThreadId();
    std::vector<PageAnswer> answers;
    std::thread driver;
    shell::win32::HostParts parts;
    parts.plugins = std::move(plugins);
    parts.web_view = [&](HWND, const shell::AppContext&, shell::win32::PageCallSink& sink)
        -> support::Result<std::unique_ptr<shell::win32::WebView>> {
        log.sink = &sink;
        sink.on_view_started();
        return std::unique_ptr<shell::win32::WebView>(std::make_unique<StandInView>(log));
    };
    parts.setup = [&](shell::App& app) -> support::Status {
        shell::AppHandle& h = app.handle();
        // The driver waits on its own thread so that the main loop stays free to work. It captures
        // the locals and the steps by reference, which holds because it is joined before the
        // function returns.
        driver = std::thread([&log, &answers, &steps, &h] {
            for (const PageStep& step : steps) {
                if (step.before) {
                    step.before();
                }
                // Shared: a reply that comes after the wait gave up must still have a place.
                auto reply = std::make_shared<std::promise<PageAnswer>>();
                // The call is posted because the sink expects the page's calls on the main thread.
                // The step is captured by reference and stays alive in the caller's vector.
                h.run_on_main_thread([&log, &step, reply] {
                    log.sink->on_page_call(step.call, true, [&log, reply](std::string text) {
                        reply->set_value(
                            {std::move(text), GetCurrentThreadId() != log.main_thread});
                    });
                });
                auto answer = reply->get_future();
                // The wait is bounded, so a lost reply shows up as a readable text in the answers
                // and the remaining steps are skipped.
                if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                    answers.push_back({"no reply to " + step.call});
                    break;
                }
                answers.push_back(answer.get());
            }
            // Posted after a normal end as well as after the early break; without it run would not
            // return.
            h.run_on_main_thread([] { PostQuitMessage(0); });
        });
        return {};
    };
    auto app = shell::win32::build_host(std::move(ctx), std::move(parts));
    if (!app.ok()) {
        ADD_FAILURE() << app.error();
        return {};
    }
    EXPECT_EQ((*app)->run({}), 0);
    // If the setup step did not run, there is no thread to join, and joining an empty thread
    // object would throw.
    if (driver.joinable()) {
        driver.join();
    }
    return answers;
}

// A local server plays the update site. The page asks for an update, tries to install it and asks
// again after the offer has changed; the server's list of requests then shows what the updater
// really fetched.
TEST(WindowsShellHost, TheUpdaterChecksAndRefusesAnUnverifiedInstallerOffTheMainThread) {
    QWISP_NEEDS_DISPLAY();
    testsupport::FakeHttpServer server;
    // Calling this again replaces the earlier answer for the same path. The Linux entry points to
    // an address with no route, so picking the wrong platform would show in the request list.
    auto publish = [&server](const std::string& version, const std::string& signature) {
        const json m = {{"version", version},
                        {"notes", "Bigger wishes"},
                        {"pub_date", "2026-03-01T12:00:00Z"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", server.url("/wrong.sh")}, {"signature", "x"}}},
                          {"windows-x86_64",
                           {{"url", server.url("/qwisp-setup.exe")},
                            {"signature", updater_fixture(signature)}}}}}};
        server.route("/latest.json", testsupport::FakeResponse::text(200, m.dump()));
    };
    server.route("/qwisp-setup.exe",
                 testsupport::FakeResponse::text(200, updater_fixture("installer.sh"),
                                                 "application/octet-stream"));
    // Signed with a key other than the one the program trusts.
    publish("0.2.655", "installer.sh.b.minisig");
    testsupport::ScopedEnv url("DRAVEX_QWISP_TEST_UPDATE_URL", server.url("/latest.json"));
    // The trusted key is key A, while the first offer is signed with key B. The signature is well
    // formed and fails only because of who made it.
    testsupport::ScopedEnv key("DRAVEX_QWISP_TEST_UPDATE_PUBKEY", updater_fixture("key_a.pub"));

    auto ctx = context("Qwisp updates");
    for (const char* op : {"plugin:updater|check", "plugin:updater|download_and_install"}) {
        ctx.permissions.allowed[op].push_back(shell::GrantEntry{{"main"}, {}, true, "", {}});
    }
    // The first check finds 0.2.655, which is newer than the program's 0.2.654. The install is
    // refused. The last check is offered 0.2.654, the same version, and so reports no update.
    const auto answers =
        drive_page(ctx, {shell::updater_plugin()},
                   {{{}, R"({"id":1,"cmd":"plugin:updater|check"})"},
                    {{}, R"({"id":2,"cmd":"plugin:updater|download_and_install"})"},
                    {[&] { publish("0.2.654", "installer.sh.a.minisig"); },
                     R"({"id":3,"cmd":"plugin:updater|check"})"}});
    std::vector<std::string> replies;
    for (const auto& a : answers) {
        replies.push_back(a.reply);
        EXPECT_TRUE(a.off_main_thread) << a.reply;  // the network is never waited for there
    }
    EXPECT_EQ(replies, (std::vector<std::string>{
                           R"({"id":1,"ok":true,"value":{"version":"0.2.655",)"
                           R"("date":"2026-03-01T12:00:00Z","body":"Bigger wishes"}})",
                           R"({"id":2,"ok":false,"error":"the update's signature is not valid: )"
                           R"(the signature was made with another key"})",
                           R"({"id":3,"ok":true,"value":null})"}));
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) {
        paths.push_back(request.path());
    }
    // The installer's path is in the list, so the refusal came after a real download and not from
    // a failed request.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/latest.json", "/qwisp-setup.exe", "/latest.json"}));

    // Without its plug-in the host has no updater and asks nobody.
    const auto without = drive_page(ctx, {}, {{{}, R"({"id":4,"cmd":"plugin:updater|check"})"}});
    ASSERT_EQ(without.size(), 1u);
    // The context still grants the operation, so the answer speaks of a missing feature and not of
    // a missing permission.
    EXPECT_EQ(
        without[0].reply,
        R"({"id":4,"ok":false,"error":"plugin:updater|check is not available in this shell"})");
    // The count is the same as before the second host ran: three requests, all from the first one.
    EXPECT_EQ(server.request_count(), 3u);
}

// The setup step sends the window the messages that Windows would send and reads the effect
// straight afterwards. This works because SendMessageW to a window of the same thread returns only
// when the message has been handled.
TEST(WindowsShellHost, ThePageTakesTheKeysAndTheWindowFollowsTheDisplayScale) {
    QWISP_NEEDS_DISPLAY();
    ViewLog log;
    log.main_thread = GetCurrentThreadId();
    // The value -1 cannot be a count, so a setup step that did not run fails the focus check
    // below.
    int focused_at_start = -1, focused_on_activate = -1;
    RECT moved{}, client{};
    UINT dpi = 0;
    const RECT suggested{50, 60, 50 + 900, 60 + 700};
    shell::win32::HostParts parts;
    parts.web_view = [&](HWND, const shell::AppContext&, shell::win32::PageCallSink& sink)
        -> support::Result<std::unique_ptr<shell::win32::WebView>> {
        sink.on_view_started();
        return std::unique_ptr<shell::win32::WebView>(std::make_unique<StandInView>(log));
    };
    parts.setup = [&](shell::App& app) -> support::Status {
        const HWND w = find_window("Qwisp scale");
        // The scale and the client area are read before the change of scale is simulated, since
        // that change resizes the window.
        dpi = GetDpiForWindow(w);
        GetClientRect(w, &client);
        focused_at_start = log.focused;
        // After Alt+Tab back to the window.
        SendMessageW(w, WM_ACTIVATE, WA_ACTIVE, 0);
        focused_on_activate = log.focused;
        // Dragged onto a display of twice the scale.
        SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
        // The message named 192 dots per inch, twice the base of 96, and carried the rectangle 50,
        // 60, 950, 760. The window has to take over exactly that rectangle and not compute its
        // own.
        GetWindowRect(w, &moved);
        app.request_exit();
        return {};
    };
    auto app = shell::win32::build_host(context("Qwisp scale"), std::move(parts));
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ((*app)->run({}), 0);

    EXPECT_GE(focused_at_start, 1) << "the page never got the keyboard";
    EXPECT_GT(focused_on_activate, focused_at_start);
    EXPECT_FALSE(log.off_main_thread);
    // The configured size is logical: 400 by 300 at the display's scale.
    ASSERT_GT(dpi, 0u);
    // The configured size is that of the client area, without the frame. At 96 dots per inch it
    // stays 400 by 300; at 144 it becomes 600 by 450.
    EXPECT_EQ(client.right - client.left, MulDiv(400, static_cast<int>(dpi), 96));
    EXPECT_EQ(client.bottom - client.top, MulDiv(300, static_cast<int>(dpi), 96));
    EXPECT_EQ(moved.left, suggested.left);
    EXPECT_EQ(moved.top, suggested.top);
    EXPECT_EQ(moved.right, suggested.right);
    EXPECT_EQ(moved.bottom, suggested.bottom);
}

TEST(WindowsProgramManifest, DeclaresPerMonitorScaling) {
    // Without it, Windows draws the whole window as a stretched bitmap on a scaled display.
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    // Resource 1 of type 24 (RT_MANIFEST) is where Windows looks for a program's own manifest. The
    // null module means the running test program.
    ASSERT_NE(found, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
    // The resource is plain bytes with no closing zero, so the length has to come from
    // SizeofResource.
    const std::string manifest(text, SizeofResource(nullptr, found));
    // The leading bracket ties the match to the start of an element's text, so PerMonitorV2 has to
    // be the first value listed there.
    EXPECT_NE(manifest.find(">PerMonitorV2"), std::string::npos) << manifest;
}

TEST(WindowsProgramManifest, NarrowTextIsUtf8) {
    // The executable carries the program's manifest: the active code page is UTF-8, so a narrow
    // file name in UTF-8 names the same file as its UTF-16 form.
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring wide = std::wstring(temp) + L"qwisp-acp-J\u00fcrgen-\u4e2d.txt";
    // The file is created through its narrow name and looked up through its wide one. Under
    // another code page the UTF-8 bytes of ü and 中 would be read as other characters, and the
    // lookup would not find the file.
    FILE* f = std::fopen(support::from_wide(wide).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
    DeleteFileW(wide.c_str());
}

}  // namespace
