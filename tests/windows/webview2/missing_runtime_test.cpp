// The real program where the WebView2 runtime is missing (as under wine) or where its loader DLL
// is: it must say so in a message box, which this test reads and answers as a user would, then
// end as a failed start, with the reason in its application log and its files whole.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "support/temp_dir.h"
#include "support/utf16.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Box {
    HWND hwnd = nullptr;
    DWORD pid = 0;
};

// The message box of the given process: a dialog of the standard class, visible.
HWND find_box(DWORD pid) {
    Box box{nullptr, pid};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* b = reinterpret_cast<Box*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            wchar_t cls[32] = {};
            GetClassNameW(w, cls, 32);
            if (owner == b->pid && IsWindowVisible(w) && std::wstring(cls) == L"#32770") {
                b->hwnd = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&box));
    return box.hwnd;
}

std::string box_text(HWND box) {
    wchar_t text[2048] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 2048);  // the message box's text control
    return support::from_wide(text);
}

// Answers the box, when there is one, as the user does, and waits for the program to end. Its
// exit code, or none when it did not end (it is ended then). The process's handles are closed.
std::optional<DWORD> answer_and_wait(HWND box, PROCESS_INFORMATION& pi) {
    if (box != nullptr) {
        PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    }
    const bool exited = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
    if (!exited) {
        TerminateProcess(pi.hProcess, 1);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return exited ? std::optional<DWORD>(code) : std::nullopt;
}

struct Case {
    const char* name;
    bool loader_beside;                // WebView2Loader.dll ships beside the program
    const char* told;                  // in the message box
    const char* logged;                // in the application log's error line
    bool view_folder_blocked = false;  // a file where the view's data folder belongs
};

TEST(WebView2MissingRuntime, TheProgramSaysWhatIsMissingAndEndsAsAFailedStart) {
    const fs::path built = fs::path(QWISP_BINARY_DIR) / "qwisp.exe";
    ASSERT_TRUE(fs::exists(built));
    for (const Case& c :
         {Case{"no runtime", true, "needs the Microsoft Edge WebView2 Runtime to show its window",
               "the WebView2 environment could not be made: error 0x80070002"},
          Case{"no loader", false, "WebView2Loader.dll, is missing",
               "WebView2Loader.dll could not be loaded"},
          Case{"view's folder blocked", true, "the folder where its window keeps its data",
               "the view's data folder", true}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        fs::path program = built;
        if (!c.loader_beside) {
            fs::create_directories(dir.path() / "program");
            program = dir.path() / "program" / "qwisp.exe";
            fs::copy_file(built, program);
        }
        const fs::path data = dir.path() / "data";
        testsupport::ScopedEnv data_dir("DRAVEX_QWISP_APP_DATA_DIR", support::path_to_utf8(data));
        if (c.view_folder_blocked) {
            fs::create_directories(data);
            std::ofstream(data / "EBWebView") << "in the way";
        }

        std::wstring command = L"\"" + program.wstring() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &si, &pi));
        // Waits for the box or the program's end; a program that shows neither has hung.
        HWND box = nullptr;
        bool ended = false;
        for (int i = 0; i < 1200 && box == nullptr && !ended; ++i) {
            ended = WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0;
            box = find_box(pi.dwProcessId);
        }
        if (box == nullptr) {
            if (!ended) {
                TerminateProcess(pi.hProcess, 1);
            }
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            FAIL() << (ended ? "the program ended without a word to the user"
                             : "no message box and no end: the program hangs");
        }
        const std::string text = box_text(box);
        EXPECT_NE(text.find(c.told), std::string::npos) << text;
        EXPECT_NE(text.find("Dravex.qwisp"), std::string::npos) << text;
        // The user reads it and presses OK.
        const std::optional<DWORD> code = answer_and_wait(box, pi);
        ASSERT_TRUE(code) << "the program did not end after its message";
        EXPECT_EQ(*code, 101u);

        const std::string log = read_file(data / "logs" / "dravex-qwisp.log");
        const size_t line = log.find("[ERROR] the page's view could not start: ");
        ASSERT_NE(line, std::string::npos) << log;
        EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(c.logged), std::string::npos)
            << log;
        // What the program keeps is whole: no temporary file left, the preferences readable.
        for (const auto& e : fs::recursive_directory_iterator(data)) {
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        }
        const auto prefs =
            nlohmann::json::parse(read_file(data / "preferences.json"), nullptr, false);
        EXPECT_TRUE(prefs.is_object() && prefs.contains("device_id"));
        // The view's data folder is ours, made before the runtime was asked for (the runtime's
        // own default beside the program cannot be written in a per-machine install).
        if (c.view_folder_blocked) {
            EXPECT_NE(text.find(support::path_to_utf8(data / "EBWebView")), std::string::npos)
                << text;
        } else if (c.loader_beside) {
            EXPECT_TRUE(fs::is_directory(data / "EBWebView"));
        }
    }
}

// A start-up failure before any window (here the data folder is a file, so the log cannot open):
// a program without a console still shows its line to the user, and keeps its standard error and
// exit code.
TEST(WebView2MissingRuntime, AStartFailureBeforeTheWindowIsShownInABox) {
    const fs::path program = fs::path(QWISP_BINARY_DIR) / "qwisp.exe";
    testsupport::TempDir dir;
    const fs::path data = dir.path() / "data";
    std::ofstream(data) << "not a folder";
    testsupport::ScopedEnv data_dir("DRAVEX_QWISP_APP_DATA_DIR", support::path_to_utf8(data));

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::wstring command = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = write_end;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &si, &pi));
    CloseHandle(write_end);
    HWND box = nullptr;
    bool ended = false;
    for (int i = 0; i < 1200 && box == nullptr && !ended; ++i) {
        ended = WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0;
        box = find_box(pi.dwProcessId);
    }
    const std::string text = box != nullptr ? box_text(box) : std::string();
    const std::optional<DWORD> code = answer_and_wait(box, pi);
    std::string err;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) {
        err.append(buf, n);
    }
    CloseHandle(read_end);

    ASSERT_NE(box, nullptr) << "the user was told nothing; standard error: " << err;
    ASSERT_TRUE(code) << "the program did not end after its message";
    EXPECT_EQ(*code, 101u);
    const size_t at = err.find("error while building the application");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find_first_of("\r\n", at) - at);
    EXPECT_NE(line.find("the logging facility could not start"), std::string::npos) << err;
    EXPECT_NE(text.find(line), std::string::npos) << text << "\n--- standard error:\n" << err;
    EXPECT_NE(text.find("Dravex.qwisp could not start"), std::string::npos) << text;
}

}  // namespace
