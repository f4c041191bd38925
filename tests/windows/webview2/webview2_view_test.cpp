// The page's view over WebView2, against a stand-in runtime: what it sets up, what it serves, how
// it judges and answers the page's calls, what it refuses, and how it fails.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "shell/embedded_page.h"
#include "support/app_log.h"
#include "webview2/fake_webview2.h"

namespace {

using namespace std::chrono_literals;
using shell::win32::WebView;
using namespace fake_webview2;

constexpr HRESULT kNoRuntime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

struct Call {
    std::string json;
    bool from_local_page = false;
};

// Answers as the host does, from a worker thread as a command's reply may come: a call that is
// not from the embedded page is refused.
class Sink : public shell::win32::PageCallSink {
  public:
    void on_page_call(std::string call_json, bool from_local_page,
                      std::function<void(std::string)> send) override {
        calls.push_back({call_json, from_local_page});
        std::thread([&] {
            send(from_local_page ? R"({"id":7,"ok":true,"value":"hello"})"
                                 : R"({"id":7,"ok":false,"error":"refused"})");
        }).join();
    }
    void on_view_started() override { ++started; }
    std::vector<Call> calls;
    int started = 0;
};

class WebView2View : public ::testing::Test {
  protected:
    void SetUp() override {
        shell::WindowConfig window;
        window.title = "view test";
        ctx_.product_name = "Dravex.qwisp";
        ctx_.windows.push_back(window);
        ctx_.csp = "default-src 'self'; script-src 'self'";
        ctx_.page = &shell::embedded_page();
        window_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
        previous_sink_ = support::set_log_sink(
            [this](support::LogLevel level, std::string_view target, std::string_view message) {
                std::lock_guard g(log_m_);
                log_.push_back(std::string(support::level_name(level)) + " " + std::string(target) +
                               " " + std::string(message));
            });
    }

    void TearDown() override {
        view_.reset();
        // What the runtime would refuse or crash on, whatever the test did.
        EXPECT_EQ(rt_.refused_calls, 0) << "calls from another thread";
        EXPECT_FALSE(rt_.over_released);
        EXPECT_EQ(rt_.references_held(), 0);
        support::set_log_sink(previous_sink_);
        DestroyWindow(window_);
        pump();  // a quit message must not reach the next test
    }

    // Makes the view; with started, the runtime also completes each step of its start.
    void make(bool started = true) {
        auto v = shell::win32::create_webview2_with(window_, ctx_, sink_, runtime_());
        ASSERT_TRUE(v.ok()) << v.error();
        view_ = std::move(*v);
        if (started) {
            ASSERT_TRUE(rt_.finish_start());
        }
    }

    // Runs what waits for the main thread; the exit code if the loop was told to end.
    std::optional<int> pump() {
        std::optional<int> quit;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = static_cast<int>(msg.wParam);
                continue;
            }
            DispatchMessageW(&msg);
        }
        return quit;
    }

    // Waits for the loop to be told to end, running what comes meanwhile (timers too).
    int wait_for_quit() {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
        return static_cast<int>(msg.wParam);
    }

    std::vector<std::string> log_lines() {
        std::lock_guard g(log_m_);
        return log_;
    }

    bool logged(std::string_view level, std::string_view text) {
        for (const std::string& line : log_lines()) {
            if (line.rfind(level, 0) == 0 && line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    shell::AppContext ctx_;
    HWND window_ = nullptr;
    fake_webview2::Runtime rt_;
    std::function<shell::win32::WebView2Runtime()> runtime_ = [this] { return rt_.runtime(); };
    Sink sink_;
    std::unique_ptr<WebView> view_;
    std::mutex log_m_;
    std::vector<std::string> log_;
    support::LogSink previous_sink_;
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(WebView2View, StartsWithTheWindowsSettingsOnTheEmbeddedPage) {
    make();
    EXPECT_EQ(rt_.script_enabled, std::optional<bool>(true));
    EXPECT_EQ(rt_.zoom_control, std::optional<bool>(false));
    EXPECT_EQ(rt_.external_drop, std::optional<bool>(false));  // the shell handles drops
    EXPECT_EQ(rt_.visible, std::optional<bool>(true));
#ifdef NDEBUG
    const std::optional<bool> tools(false);  // a release build: no F12, reload, print or find
#else
    const std::optional<bool> tools(true);
#endif
    EXPECT_EQ(rt_.dev_tools, tools);
    EXPECT_EQ(rt_.browser_keys, tools);
    EXPECT_EQ(rt_.navigated, std::vector<std::string>{"http://qwisp.localhost/index.html"});
    ASSERT_EQ(rt_.scripts.size(), 1u);
    EXPECT_NE(rt_.scripts[0].find("qwisp-invoke"), std::string::npos);
    view_->focus();
    EXPECT_EQ(rt_.focused, 1);
}

TEST_F(WebView2View, OpensThePageOnlyOnceTheBridgeIsInPlaceAndOnlyThenStands) {
    make(false);
    ASSERT_TRUE(rt_.complete_environment());
    ASSERT_TRUE(rt_.complete_controller());
    EXPECT_TRUE(rt_.navigated.empty()) << "the first document could come before the bridge";
    EXPECT_EQ(sink_.started, 0);
    ASSERT_TRUE(rt_.complete_scripts());
    EXPECT_EQ(rt_.navigated.size(), 1u);
    EXPECT_EQ(rt_.documents_without_script, 0);
    EXPECT_EQ(sink_.started, 1);
    EXPECT_EQ(pump(), std::nullopt);
    EXPECT_TRUE(rt_.told.empty());
}

TEST_F(WebView2View, ServesThePageFilesByteForByteWithTheirHeaders) {
    make();
    const std::filesystem::path dist = std::filesystem::path(QWISP_BINARY_DIR) / "page-dist";
    ASSERT_GE(ctx_.page->files.size(), 3u);
    std::set<std::string> types;
    for (const shell::EmbeddedFile& f : ctx_.page->files) {
        const std::string path(f.path);
        SCOPED_TRACE(path);
        // Each file asked for as the page asks for it: a script as a script, and so on.
        auto r = rt_.request("http://qwisp.localhost" + path + "?v=1");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        const std::string on_disk = read_file(dist / path.substr(1));
        ASSERT_FALSE(on_disk.empty());
        EXPECT_TRUE(r->body == on_disk) << "served bytes differ from the built file";
        EXPECT_NE(r->headers.find("Content-Security-Policy: default-src 'self'; script-src 'self'"),
                  std::string::npos)
            << r->headers;
        EXPECT_NE(r->headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
        // Under nosniff a script or style sheet of another type is refused.
        const std::string ext = std::filesystem::path(path).extension().string();
        const char* type = ext == ".js"     ? "Content-Type: text/javascript"
                           : ext == ".css"  ? "Content-Type: text/css"
                           : ext == ".html" ? "Content-Type: text/html"
                                            : "Content-Type: ";
        EXPECT_NE(r->headers.find(type), std::string::npos) << r->headers;
        types.insert(ext);
    }
    EXPECT_TRUE(types.count(".js") == 1 && types.count(".css") == 1) << "the page has changed";
    struct Case {
        const char* uri;
        int status;
        const char* type;
    };
    for (const Case& c : {Case{"http://qwisp.localhost/", 200, "Content-Type: text/html"},
                          Case{"http://qwisp.localhost/index.html#top", 200, "text/html"},
                          Case{"http://qwisp.localhost/missing.js", 404, ""}}) {
        SCOPED_TRACE(c.uri);
        auto r = rt_.request(c.uri);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        EXPECT_NE(r->headers.find(c.type), std::string::npos) << r->headers;
    }
    auto index = rt_.request("http://qwisp.localhost/");
    EXPECT_EQ(index->body, read_file(dist / "index.html"));
    // Other origins are never answered with the page.
    EXPECT_FALSE(rt_.request("http://qwisp.localhost.example.com/index.html").has_value());
    EXPECT_FALSE(rt_.request("https://example.com/index.html").has_value());
    // A request of ours that cannot be answered with its file is still answered by us: nothing
    // of our origin goes on to the network.
    rt_.responses_with_content_fail = true;
    auto failed = rt_.request("http://qwisp.localhost/index.html");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->status, 500);
}

TEST_F(WebView2View, CallFromTheEmbeddedPageIsAllowedAndAnswered) {
    make();
    const std::string call = R"({"id":7,"cmd":"get_status","args":{}})";
    rt_.message("http://qwisp.localhost/index.html", call);
    ASSERT_EQ(sink_.calls.size(), 1u);
    EXPECT_EQ(sink_.calls[0].json, call);
    EXPECT_TRUE(sink_.calls[0].from_local_page);
    pump();  // replies reach the page from the main thread
    ASSERT_EQ(rt_.posted.size(), 1u);
    EXPECT_EQ(rt_.posted[0], R"({"reply":"{\"id\":7,\"ok\":true,\"value\":\"hello\"}"})");
}

TEST_F(WebView2View, SameCallFromAForeignOriginIsRefused) {
    make();
    for (const char* origin :
         {"https://qwisp.localhost/index.html", "http://qwisp.localhost.example.com/index.html",
          "http://qwisp.localhost:8080/index.html", "http://qwisp.localhost:8765/",
          "http://localhost:5173/", "https://example.com/", ""}) {
        SCOPED_TRACE(origin);
        sink_.calls.clear();
        rt_.posted.clear();
        rt_.message(origin, R"({"id":7,"cmd":"get_status","args":{}})");
        ASSERT_EQ(sink_.calls.size(), 1u);
        EXPECT_FALSE(sink_.calls[0].from_local_page);
        pump();
        ASSERT_EQ(rt_.posted.size(), 1u);
        EXPECT_NE(rt_.posted[0].find("refused"), std::string::npos);
    }
}

TEST_F(WebView2View, EventIsDeliveredToTheEmbeddedPageOnly) {
    make();
    const std::string detail = R"({"event":"voice","payload":{"text":"ä \"q\""}})";
    view_->deliver_event(detail);
    ASSERT_EQ(rt_.posted.size(), 1u);
    EXPECT_EQ(rt_.posted[0],
              R"({"event":"{\"event\":\"voice\",\"payload\":{\"text\":\"ä \\\"q\\\"\"}}"})");
    for (const char* other : {"https://example.com/", "http://qwisp.localhost:8080/index.html"}) {
        rt_.source = other;
        view_->deliver_event(detail);
        EXPECT_EQ(rt_.posted.size(), 1u) << other;
    }
}

TEST_F(WebView2View, NewWindowAndNavigationAwayAreRefused) {
    make();
    EXPECT_TRUE(rt_.new_window("https://example.com/"));
    EXPECT_TRUE(rt_.new_window("http://qwisp.localhost/index.html"));
    EXPECT_TRUE(logged("WARN", "refused to open a new window for https://example.com/"));
    struct Case {
        const char* uri;
        bool cancelled;
    };
    for (bool frame : {false, true}) {
        for (const Case& c :
             {Case{"http://qwisp.localhost/index.html", false}, Case{"https://example.com/", true},
              Case{"http://qwisp.localhost.example.com/", true},
              Case{"http://qwisp.localhost:8080/index.html", true},
              Case{"file:///C:/users/dropped.txt", true}}) {
            SCOPED_TRACE(std::string(c.uri) + (frame ? " in a frame" : ""));
            EXPECT_EQ(rt_.navigation(c.uri, frame), c.cancelled);
        }
    }
}

TEST_F(WebView2View, BoundsFollowEveryResize) {
    make(false);
    view_->set_bounds(RECT{0, 0, 800, 600});  // before the controller exists
    ASSERT_TRUE(rt_.finish_start());
    view_->set_bounds(RECT{0, 0, 1024, 700});
    view_->set_bounds(RECT{0, 0, 300, 200});
    ASSERT_EQ(rt_.bounds.size(), 3u);
    EXPECT_EQ(rt_.bounds[0].right, 800);
    EXPECT_EQ(rt_.bounds[1].right, 1024);
    EXPECT_EQ(rt_.bounds[1].bottom, 700);
    EXPECT_EQ(rt_.bounds[2].bottom, 200);
    view_.reset();
    EXPECT_TRUE(rt_.closed);
}

TEST_F(WebView2View, ABusyPageIsWaitedForAndOnlyALongStallReloadsIt) {
    make();
    rt_.process_failed(kGpuProcessExited);  // the runtime starts it again by itself
    // The game loading its world: reported every few seconds for most of a minute.
    rt_.unresponsive_for(55s);
    EXPECT_EQ(rt_.reloads, 0);
    EXPECT_TRUE(logged("WARN", "the page is not responding"));
    // A break, then another stall of the same length: still two short ones.
    rt_.clock += 30s;
    rt_.unresponsive_for(55s);
    EXPECT_EQ(rt_.reloads, 0);
    // The same stall going on past the limit: the page is loaded again, once.
    rt_.clock += 5s;
    rt_.unresponsive_for(10s);
    EXPECT_EQ(rt_.reloads, 1);
    EXPECT_EQ(pump(), std::nullopt);
    EXPECT_TRUE(rt_.told.empty());
    EXPECT_FALSE(rt_.closed);
}

TEST_F(WebView2View, ARenderProcessThatExitsIsReplacedOnceThenTheViewIsGivenUp) {
    make();
    rt_.process_failed(kRenderProcessExited);
    EXPECT_EQ(rt_.reloads, 1);
    EXPECT_EQ(pump(), std::nullopt);
    EXPECT_TRUE(rt_.told.empty());
    rt_.clock += 10min;  // long after: replaced again
    rt_.process_failed(kRenderProcessExited);
    EXPECT_EQ(rt_.reloads, 2);
    rt_.clock += 10s;  // right after its reload: given up
    rt_.process_failed(kRenderProcessExited);
    EXPECT_EQ(rt_.reloads, 2);
    EXPECT_EQ(pump(), std::optional<int>(0));
    ASSERT_EQ(rt_.told.size(), 1u);
    EXPECT_NE(rt_.told[0].find("Dravex.qwisp's window stopped working"), std::string::npos);
}

TEST_F(WebView2View, ABrowserProcessThatExitsTellsTheUserLogsAndEnds) {
    make();
    rt_.process_failed(kBrowserProcessExited);
    view_->deliver_event(R"({"event":"voice","payload":null})");  // the view is closed now
    view_->set_bounds(RECT{0, 0, 10, 10});
    EXPECT_EQ(pump(), std::optional<int>(0));
    ASSERT_EQ(rt_.told.size(), 1u);
    EXPECT_NE(rt_.told[0].find("Dravex.qwisp's window stopped working"), std::string::npos);
    EXPECT_TRUE(logged("ERROR", "the WebView2 process failed (kind 0)"));
    EXPECT_EQ(rt_.reloads, 0);
}

TEST_F(WebView2View, WithoutRuntimeTellsTheUserAndEndsAsAFailedStart) {
    // The runtime is missing when the environment is asked for...
    rt_.create_result = kNoRuntime;
    auto v = shell::win32::create_webview2_with(window_, ctx_, sink_, rt_.runtime());
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().find("0x80070002"), std::string::npos) << v.error();
    ASSERT_EQ(rt_.told.size(), 1u);
    EXPECT_NE(rt_.told[0].find("needs the Microsoft Edge WebView2 Runtime"), std::string::npos);
    EXPECT_NE(rt_.told[0].find("Windows 10"), std::string::npos);

    // ...or a step of its start fails later: never a view that stands.
    struct Case {
        const char* name;
        HRESULT Runtime::*step;
        HRESULT error;
        const char* logged;
        const char* told;
    };
    for (const Case& c :
         {Case{"environment", &Runtime::environment_result, E_FAIL,
               "environment could not be made: error 0x80004005", "did not start"},
          Case{"controller", &Runtime::controller_result, E_FAIL,
               "controller could not be made: error 0x80004005", "did not start"},
          Case{"bridge", &Runtime::script_result, E_FAIL,
               "bridge could not be installed: error 0x80004005", "did not start"},
          // A data folder the runtime cannot write to: the folder and the system's words, no
          // advice to restart or install again.
          Case{"data folder", &Runtime::environment_result, E_ACCESSDENIED,
               "environment could not be made: error 0x80070005", "C:\\data\\EBWebView"}}) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        rt.*c.step = c.error;
        auto runtime = rt.runtime();
        runtime.data_folder = "C:\\data\\EBWebView";
        auto later = shell::win32::create_webview2_with(window_, ctx_, sink_, runtime);
        ASSERT_TRUE(later.ok());
        ASSERT_TRUE(rt.finish_start());
        EXPECT_EQ(pump(), std::optional<int>(shell::win32::kViewFailedExit));
        ASSERT_EQ(rt.told.size(), 1u);
        EXPECT_NE(rt.told[0].find(c.told), std::string::npos) << rt.told[0];
        EXPECT_EQ(rt.told[0].find("restart the computer") == std::string::npos,
                  std::string(c.name) == "data folder")
            << rt.told[0];
        EXPECT_TRUE(logged(
            "ERROR", std::string("the page's view could not start: the ") +
                         (std::string(c.name) == "bridge" ? "page's " : "WebView2 ") + c.logged));
        EXPECT_TRUE(rt.navigated.empty());
        later->reset();
    }
    EXPECT_EQ(sink_.started, 0);
}

TEST_F(WebView2View, ARuntimeThatNeverAnswersEndsAsAFailedStart) {
    runtime_ = [this] {
        auto r = rt_.runtime();
        r.start_limit = 50ms;
        return r;
    };
    make(false);  // neither the environment nor the controller ever comes
    EXPECT_EQ(wait_for_quit(), shell::win32::kViewFailedExit);
    ASSERT_EQ(rt_.told.size(), 1u);
    EXPECT_NE(rt_.told[0].find("did not start"), std::string::npos);
    EXPECT_TRUE(logged("ERROR",
                       "the page's view could not start: the WebView2 runtime did not "
                       "answer within 50 ms"));
    // An answer that comes after all is not taken up.
    rt_.finish_start();
    EXPECT_EQ(sink_.started, 0);
    EXPECT_TRUE(rt_.navigated.empty());
}

}  // namespace
