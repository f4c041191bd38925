// The real page in the real window, worked with the keyboard under Xvfb while a stand-in mod
// keeps the game ready: the key typed into the page reaches the proxy, and a typed wish reaches
// the mod's queue.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/fake_http_server.h"
#include "support/mod_client.h"
#include "support/qwisp_process.h"
#include "support/temp_dir.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None
#undef Bool

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpReply;
using testsupport::ModClient;
using testsupport::QwispProcess;

namespace {

// Runs xdotool on the harness's display; true when it exits 0.
bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string display = "DISPLAY=" + testsupport::xvfb_display();
    std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    char* envp[] = {display.data(), path.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), envp) != 0) {
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool press_tab(int times) {
    std::vector<std::string> args{"key", "--delay", "100"};
    args.insert(args.end(), static_cast<size_t>(times), "Tab");
    return xdotool(args);
}

// True once some pixel of the window has exactly this colour: the page draws the "Ready"
// status line in its own green, so seeing it means the page is up and shows the game ready.
bool window_shows_colour(unsigned long window, unsigned long rgb, milliseconds timeout) {
    Display* d = XOpenDisplay(testsupport::xvfb_display().c_str());
    if (d == nullptr) {
        return false;
    }
    const auto deadline = steady_clock::now() + timeout;
    bool seen = false;
    while (!seen && steady_clock::now() < deadline) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, window, &a);
        if (XImage* img = XGetImage(d, window, 0, 0, static_cast<unsigned>(a.width),
                                    static_cast<unsigned>(a.height), AllPlanes, ZPixmap)) {
            for (int y = 0; y < a.height && !seen; ++y) {
                for (int x = 0; x < a.width && !seen; ++x) {
                    seen = (XGetPixel(img, x, y) & 0xffffff) == rgb;
                }
            }
            XDestroyImage(img);
        }
        if (!seen) {
            std::this_thread::sleep_for(200ms);
        }
    }
    XCloseDisplay(d);
    return seen;
}

template <typename F>
HttpReply poll_until(F call, bool (*done)(const HttpReply&), milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    HttpReply r = call();
    while (!done(r) && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        r = call();
    }
    return r;
}

}  // namespace

TEST(PageSmoke, KeyAndWishTypedIntoThePageReachTheMod) {
    testsupport::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    // A named PC keeps the device-name prompt from covering the page.
    fs::create_directories(data / "provision");
    ASSERT_TRUE(platform::write_file(data / "provision" / "device-name.pending", "E2E PC").ok());
    testsupport::FakeHttpServer upstream;
    upstream.route("/v1/chat/completions",
                   testsupport::FakeResponse::text(200, R"({"choices":[]})"));
    QwispProcess app(
        {.data_dir = data,
         .env = {{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", "1"},
                 {"DRAVEX_QWISP_TEST_XAI_URL", upstream.url("/v1/chat/completions")}}});
    // Our own program must hold the port, not a leftover one.
    ASSERT_TRUE(app.wait_for_stdout("Loopback server listening on http://127.0.0.1:8765", 30s))
        << app.stdout_text() << app.stderr_text();
    ModClient mod;
    ASSERT_TRUE(mod.wait_until_serving(10s));
    testsupport::HeartbeatLoop heartbeats(mod);
    const unsigned long window = app.find_window(30s);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(window_shows_colour(window, 0x6ee7a0, 60s)) << "the page never showed Ready";

    // Without a window manager the window gets the keyboard only when asked.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(window)}));
    // The key form is open on a first launch: settings, log upload, then the key box.
    ASSERT_TRUE(press_tab(3));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "xai-page-key"}));
    ASSERT_TRUE(press_tab(1));
    ASSERT_TRUE(xdotool({"key", "space"}));

    // The mod asks for the desktop's key; once the page saved it the call goes upstream.
    const json call = {
        {"api_key", "__desktop__"}, {"model", "grok-test"}, {"messages", json::array()}};
    const HttpReply relayed = poll_until([&] { return mod.chat(call); },
                                         [](const HttpReply& r) { return r.status != 400; }, 20s);
    ASSERT_EQ(relayed.status, 200) << relayed.body;
    ASSERT_EQ(upstream.request_count(), 1u);
    EXPECT_EQ(upstream.requests().front().header("Authorization"), "Bearer xai-page-key");

    // The key form closed, so from the save button on: talk button, auto-send, hot key, its save
    // button, then the wish box; after it four suggestion chips, shuffle, and Send.
    ASSERT_TRUE(press_tab(5));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "spawn a red sports car"}));
    ASSERT_TRUE(press_tab(6));
    ASSERT_TRUE(xdotool({"key", "space"}));

    const HttpReply pending = poll_until([&] { return mod.pending(); },
                                         [](const HttpReply& r) { return r.body != "null"; }, 15s);
    const json wish = pending.json();
    EXPECT_EQ(wish.value("prompt", ""), "spawn a red sports car") << pending.body;
    EXPECT_EQ(wish.value("source", ""), "desktop");
    EXPECT_EQ(wish.value("id", "").size(), 36u);
    EXPECT_GE(heartbeats.sent_ok(), 1);

    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
}

namespace {

// The prompts of the wishes from one source in the event log, in order.
std::vector<std::string> wishes(const fs::path& data, const std::string& source) {
    std::vector<std::string> out;
    std::istringstream in(platform::read_file(data / "prompts.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);) {
        const json e = json::parse(line, nullptr, false);
        if (e.is_object() && e.value("source", "") == source &&
            e.value("outcome", "") == "submitted") {
            out.push_back(e.value("prompt", ""));
        }
    }
    return out;
}

// Waits until the log holds this many wishes from the source; what it holds then.
std::vector<std::string> wait_for_wishes(const fs::path& data, const std::string& source,
                                         size_t count, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    auto found = wishes(data, source);
    while (found.size() < count && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        found = wishes(data, source);
    }
    return found;
}

}  // namespace

// The child types a long wish while the game keeps going in and out of a level, presses Send
// twice in a row, then speaks through the game's voice bar and presses Send on what was heard.
// Each time the page's next Send, of words changed by one letter, marks where the log must stand.
TEST(PageSmoke, TheBoxKeepsEveryLetterAndEachWishIsQueuedOnce) {
    testsupport::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path tap = tmp.path() / "microphone.raw";
    fs::create_directories(data / "provision");
    ASSERT_TRUE(platform::write_file(data / "provision" / "device-name.pending", "E2E PC").ok());
    QwispProcess app({.data_dir = data,
                      .env = {{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", "1"},
                              {"ALSA_CONFIG_PATH",
                               std::string(QWISP_SOURCE_DIR) + "/tests/fixtures/alsa/asound.conf"},
                              {"QWISP_TEST_MIC_TAP", tap.string()},
                              {"DRAVEX_QWISP_VOICE_STUB", "1"}}});
    ASSERT_TRUE(app.wait_for_stdout("Loopback server listening on http://127.0.0.1:8765", 30s))
        << app.stdout_text() << app.stderr_text();
    ModClient mod;
    ASSERT_TRUE(mod.wait_until_serving(10s));
    ASSERT_EQ(mod.heartbeat(true, true).status, 200);
    const unsigned long window = app.find_window(30s);
    ASSERT_NE(window, 0u);
    {
        // One beat may have gone stale before a loaded machine shows the window.
        testsupport::HeartbeatLoop beats(mod, 500ms);
        ASSERT_TRUE(window_shows_colour(window, 0x6ee7a0, 60s)) << "the page never showed Ready";
    }
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(window)}));

    // No key yet, so the key form is open: settings, log upload, key box, its button, talk
    // button, auto-send, hot key, its button, then the wish box.
    ASSERT_TRUE(press_tab(9));
    std::string typed;
    for (int i = 0; typed.size() < 600; ++i) {
        typed += "make car " + std::to_string(i) + " jump over the big ramp ";
    }
    typed += "and land";
    {
        // The mod's level loads and unloads every few hundred milliseconds while the child types.
        std::atomic<bool> stop{false};
        std::thread flicker([&] {
            for (bool loaded = false; !stop.load(); loaded = !loaded) {
                mod.heartbeat(loaded, true);
                std::this_thread::sleep_for(300ms);
            }
        });
        const bool ok = xdotool({"type", "--delay", "12", typed});
        stop = true;
        flicker.join();
        ASSERT_TRUE(ok);
    }
    testsupport::HeartbeatLoop heartbeats(mod, 500ms);
    EXPECT_EQ(mod.pending().body, "null") << "nothing was sent while typing";

    // From the box: four chips, shuffle, Send. Two presses, then one more letter and Send.
    ASSERT_TRUE(press_tab(6));
    ASSERT_TRUE(xdotool({"key", "--delay", "60", "space", "space"}));
    auto back_to_box_and_send = [&](const std::string& letter) {
        return xdotool({"key", "--delay", "50", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab",
                        "shift+Tab", "shift+Tab", "ctrl+End"}) &&
               xdotool({"type", letter}) && press_tab(6) && xdotool({"key", "space"});
    };
    ASSERT_TRUE(back_to_box_and_send("!"));
    EXPECT_EQ(wait_for_wishes(data, "desktop", 2, 20s),
              (std::vector<std::string>{typed, typed + "!"}));

    // The game's voice bar, closed: the program queues what it heard, and the page shows it.
    ASSERT_EQ(testsupport::speak_from_game(mod, false, tap, 30s).value("phase", ""), "idle")
        << app.stdout_text();
    // The transcript is logged as a wish of its own, then queued.
    ASSERT_EQ(wait_for_wishes(data, "voice", 2, 15s),
              (std::vector<std::string>{"spawn a red sports car", "spawn a red sports car"}));
    // Send is still focused: pressing it must not queue the heard words a second time.
    ASSERT_TRUE(xdotool({"key", "space"}));
    ASSERT_TRUE(back_to_box_and_send("?"));
    EXPECT_EQ(wait_for_wishes(data, "desktop", 3, 20s),
              (std::vector<std::string>{typed, typed + "!", "spawn a red sports car?"}));

    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
}
