// The program's shell for the black-box test on Windows: the real Win32 host, in which a stand-in
// for the page's view speaks over the standard streams instead of showing the page. Each line on
// standard input is one call as the page sends it; each reply and event goes to standard error as
// one line after a marker, apart from the log lines on standard output.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/win32/host.h"

namespace {

constexpr const wchar_t* kCallsClass = L"QwispTestShellCalls";
constexpr UINT kPageCall = WM_APP + 7;

std::mutex& out_mutex() {
    static std::mutex m;
    return m;
}

void say(const std::string& kind, const std::string& json) {
    const std::string line = "qwisp-test-shell " + kind + " " + json + "\n";
    const std::lock_guard<std::mutex> lock(out_mutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

class StdioView : public shell::win32::WebView {
  public:
    explicit StdioView(shell::win32::PageCallSink& sink) : sink_(sink) {}

    ~StdioView() override {
        if (calls_ != nullptr) {
            DestroyWindow(calls_);
        }
        // The reader blocks on standard input for the life of the process.
        if (reader_.joinable()) {
            reader_.detach();
        }
    }

    bool start() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &StdioView::proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kCallsClass;
        RegisterClassW(&wc);  // already registered is fine
        calls_ = CreateWindowExW(0, kCallsClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
        if (calls_ == nullptr) {
            return false;
        }
        SetWindowLongPtrW(calls_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        reader_ = std::thread([hwnd = calls_] {
            std::string line;
            for (int c; (c = std::fgetc(stdin)) != EOF;) {
                if (c != '\n') {
                    line.push_back(static_cast<char>(c));
                    continue;
                }
                auto* call = new std::string(std::move(line));
                line.clear();
                if (!PostMessageW(hwnd, kPageCall, 0, reinterpret_cast<LPARAM>(call))) {
                    delete call;
                    return;
                }
            }
        });
        return true;
    }

    void set_bounds(const RECT&) override {}
    void deliver_event(const std::string& detail_json) override { say("event", detail_json); }
    void focus() override {}

  private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == kPageCall) {
            std::unique_ptr<std::string> call(reinterpret_cast<std::string*>(lparam));
            auto* self = reinterpret_cast<StdioView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (self != nullptr) {
                self->sink_.on_page_call(std::move(*call), true,
                                         [](std::string reply) { say("reply", reply); });
            }
            return 0;
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }

    shell::win32::PageCallSink& sink_;
    HWND calls_ = nullptr;
    std::thread reader_;
};

}  // namespace

namespace shell {

support::Result<std::unique_ptr<App>> Builder::build(AppContext context) {
    auto view = [](HWND, const AppContext&,
                   win32::PageCallSink& sink) -> support::Result<std::unique_ptr<win32::WebView>> {
        auto v = std::make_unique<StdioView>(sink);
        if (!v->start()) {
            return support::err("the test shell's call window could not be created");
        }
        sink.on_view_started();
        return std::unique_ptr<win32::WebView>(std::move(v));
    };
    return win32::build_host(std::move(context),
                             {std::move(plugins_), std::move(setup_), std::move(handler_), view});
}

}  // namespace shell
