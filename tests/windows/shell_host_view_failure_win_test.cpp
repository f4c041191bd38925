// The Win32 host with a view that cannot start: the program ends as a failed start, before any
// background work and without showing an empty window; and the setup step waits for a view that
// takes its time.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/win32/host.h"
#include "support/app_log.h"

namespace {

// A view whose runtime answers later, on the main thread, as WebView2 does: it then stands, or
// fails the way the real view fails (the user told, the loop ended as a failed start).
class LateView : public shell::win32::WebView {
  public:
    LateView(shell::win32::PageCallSink& sink, bool stands) : sink_(sink), stands_(stands) {
        current() = this;
        timer_ = SetTimer(nullptr, 0, 1, [](HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            if (LateView* v = current()) {
                v->answer();
            }
        });
    }
    ~LateView() override {
        KillTimer(nullptr, timer_);
        current() = nullptr;
    }
    void set_bounds(const RECT&) override {}
    void deliver_event(const std::string&) override {}
    void focus() override { ++focused; }

    int focused = 0;

  private:
    static LateView*& current() {
        static LateView* v = nullptr;
        return v;
    }
    void answer() {
        if (stands_) {
            sink_.on_view_started();
        } else {
            support::log_error("test", "the page's view could not start: no answer");
            PostQuitMessage(shell::win32::kViewFailedExit);
        }
    }
    shell::win32::PageCallSink& sink_;
    bool stands_;
    UINT_PTR timer_ = 0;
};

TEST(WindowsShellHost, TheSetupStepWaitsForTheViewToStand) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        GTEST_SKIP() << "needs a display (ctest runs it under Xvfb)";
    }
    for (bool stands : {false, true}) {
        SCOPED_TRACE(stands ? "the view stands" : "the view fails late");
        shell::AppContext ctx;
        shell::WindowConfig window;
        window.title = "late view test";
        ctx.windows.push_back(window);
        int setups = 0;
        bool view_made = false;
        std::vector<shell::RunEvent> events;
        shell::win32::HostParts parts;
        parts.setup = [&](shell::App& app) -> support::Status {
            ++setups;
            EXPECT_TRUE(view_made);
            app.request_exit();
            return {};
        };
        parts.web_view = [&](HWND, const shell::AppContext&, shell::win32::PageCallSink& sink)
            -> support::Result<std::unique_ptr<shell::win32::WebView>> {
            view_made = true;
            return std::unique_ptr<shell::win32::WebView>(std::make_unique<LateView>(sink, stands));
        };
        auto app = shell::win32::build_host(ctx, std::move(parts));
        ASSERT_TRUE(app.ok()) << app.error();
        const int code =
            (*app)->run([&](shell::AppHandle&, shell::RunEvent e) { events.push_back(e); });
        app->reset();
        if (stands) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(setups, 1);
            EXPECT_EQ(events, (std::vector<shell::RunEvent>{shell::RunEvent::Ready,
                                                            shell::RunEvent::Exit}));
        } else {
            // Nothing of the setup (the game's files, the server, the uploader) has run.
            EXPECT_EQ(code, shell::win32::kViewFailedExit);
            EXPECT_EQ(setups, 0);
            EXPECT_EQ(events, std::vector<shell::RunEvent>{shell::RunEvent::Exit});
        }
    }
}

TEST(WindowsShellHost, AViewThatCannotStartEndsTheProgramAsAFailedStart) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        GTEST_SKIP() << "needs a display (ctest runs it under Xvfb)";
    }
    shell::AppContext ctx;
    shell::WindowConfig window;
    window.title = "view failure test";
    ctx.windows.push_back(window);
    std::vector<std::string> errors;
    auto previous = support::set_log_sink(
        [&](support::LogLevel level, std::string_view, std::string_view message) {
            if (level == support::LogLevel::Error) {
                errors.emplace_back(message);
            }
        });
    bool setup_ran = false, shown = false;
    std::vector<shell::RunEvent> events;
    shell::win32::HostParts parts;
    parts.setup = [&](shell::App&) -> support::Status {
        setup_ran = true;
        return {};
    };
    parts.web_view = [&](HWND w, const shell::AppContext&, shell::win32::PageCallSink&)
        -> support::Result<std::unique_ptr<shell::win32::WebView>> {
        shown |= IsWindowVisible(w) != FALSE;
        return support::err("no runtime");
    };
    auto app = shell::win32::build_host(ctx, std::move(parts));
    ASSERT_TRUE(app.ok()) << app.error();
    const int code = (*app)->run([&](shell::AppHandle&, shell::RunEvent e) {
        events.push_back(e);
        if (e == shell::RunEvent::Ready) {
            (*app)->request_exit();  // a host that carried on ends here instead of waiting
        }
    });
    support::set_log_sink(previous);

    EXPECT_EQ(code, shell::win32::kViewFailedExit);
    EXPECT_FALSE(setup_ran);
    EXPECT_FALSE(shown);
    const HWND w = FindWindowW(L"DravexQwispWindow", L"view failure test");
    EXPECT_TRUE(w == nullptr || !IsWindowVisible(w)) << "an empty window was shown";
    EXPECT_EQ(events, std::vector<shell::RunEvent>{shell::RunEvent::Exit});  // the exit hook ran
    EXPECT_EQ(errors, std::vector<std::string>{"the page's view could not start: no runtime"});
}

}  // namespace
