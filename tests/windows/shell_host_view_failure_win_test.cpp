// The Win32 host with a view that cannot start: the program ends as a failed start, before any
// background work and without showing an empty window.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/win32/host.h"
#include "support/app_log.h"

namespace {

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
