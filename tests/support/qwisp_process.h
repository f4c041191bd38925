#pragma once
// Black-box harness: runs the real `qwisp` binary (or a program built like it) on an Xvfb display
// of our own, with a private data folder, the in-memory keyring and no session bus, and lets a
// test read its output, find and close its window, and read its exit code.
//
//   testsupport::TempDir tmp;
//   testsupport::QwispProcess app({.data_dir = tmp.path() / "data"});
//   ASSERT_TRUE(app.wait_for_stdout("listening", 20s));
//   ASSERT_NE(app.find_window(10s), 0u);
//   ASSERT_TRUE(app.close_window());
//   EXPECT_EQ(app.wait_exit(15s), 0);
//
// The home, local-data and documents folders point into siblings of the data folder, and the
// update manifest at a dead loopback port, so nothing outside the test's folders is touched and
// nothing leaves the machine. Port 8765 is fixed: run such tests one at a time.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One Xvfb server per test process, on a display it picks itself; stopped at process exit.
std::string xvfb_display();

struct QwispOptions {
    std::filesystem::path data_dir;  // DRAVEX_QWISP_APP_DATA_DIR; created when missing
    bool with_display = true;        // false: DISPLAY and WAYLAND_DISPLAY unset
    // Extra or replaced environment variables, applied last.
    std::vector<std::pair<std::string, std::string>> env{};
    std::filesystem::path binary{};  // default: the build's qwisp
    std::vector<std::string> args{};
};

class QwispProcess {
  public:
    explicit QwispProcess(QwispOptions options);
    ~QwispProcess();  // kills the process and whatever else runs in its process group
    QwispProcess(const QwispProcess&) = delete;
    QwispProcess& operator=(const QwispProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True once standard output holds text at least `count` times.
    bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout, int count = 1);
    std::string stdout_text();
    std::string stderr_text();

    // The mapped top-level window titled "Qwisp" that this process owns; 0 when none in time.
    unsigned long find_window(std::chrono::milliseconds timeout);
    // The window's size in pixels.
    std::pair<int, int> window_size(unsigned long window);
    // Sends WM_DELETE_WINDOW to the window, as a window manager's close button does.
    bool close_window(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The exit code once the process ended; none on timeout or when a signal ended it.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  private:
    struct Stream {
        int fd = -1;  // the pipe's reading end; -1 once closed
        std::string text;
    };
    void pump(Stream& stream);
    // Waits (a while at most) until the readers hold all that the pipes held.
    void drain();

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::atomic<bool> stopping_{false};
    std::string display_;
    std::mutex m_;
    std::condition_variable cv_;
    Stream out_, err_;
    std::thread out_thread_, err_thread_;
};

}  // namespace testsupport
