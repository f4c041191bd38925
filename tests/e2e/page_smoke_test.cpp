// The real page in the real window, worked with the keyboard under Xvfb while a stand-in mod
// keeps the game ready: the key typed into the page reaches the proxy, and a typed wish reaches
// the mod's queue.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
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
