/*
 * Runs the program as a child process with its own directories and environment, on an Xvfb display
 * shared by the whole test process. The constructor builds the environment, spawns the child in a
 * new process group and starts two threads that pump its output into text guarded by m_. Waiters
 * on stdout are woken through cv_ as text arrives. wait_exit reaps the child, records status_ and
 * drains the pipes, and the destructor relies on status_ to know whether reaping is still to be
 * done. The window calls each open their own X connection.
 */
#include "support/qwisp_process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Runs argv with stdout/stderr/extra descriptors as given, in a process group of its own when
// asked; throws when it cannot start.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::vector<std::pair<int, int>>& dups, bool own_group = false) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        // Group 0 means the child's own pid becomes the group id, which is what lets the
        // destructor signal the whole group through -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The pipes are opened close-on-exec, but a descriptor made by dup2 does not carry that flag,
    // so the child keeps just the numbers named here.
    for (auto [from, to] : dups) {
        posix_spawn_file_actions_adddup2(&fa, from, to);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) {
        // The interface asks for char*, though it does not change the strings. The pointers stay
        // valid because args and env outlive the call.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno. A name without a slash, such as
    // "Xvfb", is looked up in PATH.
    const int rc = posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    return pid;
}

struct XvfbServer {
    pid_t pid = -1;
    std::string display;

    // Xvfb picks a free display itself and writes its number and a newline to descriptor 3 when it
    // is ready. "99\n" becomes display ":99", so parallel test processes need not agree on
    // numbers.
    XvfbServer() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        // No reset when the last client leaves: a client connecting meanwhile (a web process
        // the program started just before it ended) could wait for the server for ever.
        pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     "-noreset"},
                    env, {{p[1], 3}});
        ::close(p[1]);
        // With the parent's write end closed, an Xvfb that dies early shows as end of input
        // instead of a wait until the deadline.
        std::string number;
        char c;
        pollfd pf{p[0], POLLIN, 0};
        const auto deadline = steady_clock::now() + seconds(20);
        // Polling in slices of 200 ms lets the deadline be checked while nothing arrives.
        while (steady_clock::now() < deadline && ::poll(&pf, 1, 200) >= 0) {
            if ((pf.revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            // Bytes are taken singly up to the newline; end of input stops the loop too, and an
            // empty number then means failure.
            if (::read(p[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            number += c;
        }
        ::close(p[0]);
        if (number.empty()) {
            throw std::runtime_error("Xvfb did not start");
        }
        display = ":" + number;
    }
    ~XvfbServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Returns a property as text, or an empty string when it is missing or has another format. The
// length limit of 1024 counts 32-bit units, so up to 4096 bytes are read.
std::string x_text_property(Display* d, Window w, const char* name) {
    Atom prop = XInternAtom(d, name, False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, prop, 0, 1024, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr) {
        if (format == 8) {
            out.assign(reinterpret_cast<char*>(data), n);
        } else if (format == 32 && n > 0) {
            // Xlib hands format 32 items over as unsigned long, even where that is 64 bits wide. A
            // _NET_WM_PID of 4242 gives "4242", ready to compare with a pid turned into text.
            out = std::to_string(*reinterpret_cast<unsigned long*>(data));
        }
        XFree(data);
    }
    return out;
}

// Windows of the program come and go while a test looks at them, so a request about one that
// just went fails; Xlib's default handler would end the test process for it. Failed requests
// return failure to their caller instead.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

// The first call starts the server and installs the error handler; later calls return the same
// display. The static ends the server when the test process exits normally.
std::string xvfb_display() {
    static XvfbServer server;
    static const bool handler_set = (XSetErrorHandler(ignore_x_error), true);
    (void)handler_set;
    return server.display;
}

QwispProcess::QwispProcess(QwispOptions o) {
    if (o.binary.empty()) {
        o.binary = fs::path(QWISP_BINARY_DIR) / "qwisp";
    }
    fs::create_directories(o.data_dir);
    const std::string base = o.data_dir.string();
    // The other directories sit beside data_dir, not inside it: "/tmp/a" gets "/tmp/a-home".
    fs::create_directories(base + "-home");

    // A map keeps each name once, so a later assignment replaces an inherited one: first the
    // test's own environment, then the settings below, then o.env.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) {
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    // A toolkit that prefers Wayland would otherwise open its windows on the desktop and not on
    // the Xvfb display.
    env.erase("WAYLAND_DISPLAY");
    if (o.with_display) {
        display_ = xvfb_display();
        env["DISPLAY"] = display_;
    } else {
        env.erase("DISPLAY");
    }
    env["DRAVEX_QWISP_APP_DATA_DIR"] = base;
    env["DRAVEX_QWISP_TEST_KEYRING"] = "memory";
    // This names no usable transport, so the child does not reach the desktop's session bus.
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    env["HOME"] = base + "-home";
    env["XDG_DATA_HOME"] = base + "-home/.local/share";
    env["XDG_CACHE_HOME"] = base + "-home/.cache";
    env["XDG_CONFIG_HOME"] = base + "-home/.config";
    env["DRAVEX_QWISP_TEST_DATA_LOCAL_DIR"] = base + "-local";
    env["DRAVEX_QWISP_TEST_DOCUMENTS_DIR"] = base + "-documents";
    env["DRAVEX_QWISP_TEST_UPDATE_URL"] = "http://127.0.0.1:9/latest.json";
    // Applied last, so a test can override any setting above.
    for (const auto& [k, v] : o.env) {
        env[k] = v;
    }
    std::vector<std::string> envv;
    for (const auto& [k, v] : env) {
        envv.push_back(k + "=" + v);
    }

    // Close-on-exec keeps other children of the test from holding these write ends, which would
    // hide the end of output from the pump threads.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args{o.binary.string()};
    args.insert(args.end(), o.args.begin(), o.args.end());
    pid_ = spawn(args, envv, {{out[1], 1}, {err[1], 2}}, true);
    ::close(out[1]);
    ::close(err[1]);
    // The descriptors are set before the threads start, as pump reads them straight away.
    out_.fd = out[0];
    err_.fd = err[0];
    // Each pipe has its own thread, so a child that fills one is not blocked while the test waits
    // on the other.
    out_thread_ = std::thread([this] { pump(out_); });
    err_thread_ = std::thread([this] { pump(err_); });
}

QwispProcess::~QwispProcess() {
    // The program's helpers (its web processes) share its process group: none may outlive the
    // test, nor keep its output open.
    ::kill(-pid_, SIGKILL);
    // A child already reaped by wait_exit must not be waited for again. Otherwise this collects
    // the one just killed, so no zombie is left.
    if (!status_) {
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    // Set after the kill and before the joins: a pump whose pipe is still held open elsewhere sees
    // it within one poll slice of about 100 ms.
    stopping_ = true;
    out_thread_.join();
    err_thread_.join();
}

void QwispProcess::pump(Stream& stream) {
    char buf[4096];
    pollfd pf{stream.fd, POLLIN, 0};
    // A child in a session of its own (an installer) may hold the pipe past the program's end:
    // once the test is done with the process, what has come is all there is.
    while (!stopping_) {
        const int ready = ::poll(&pf, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        // Read under the lock: an empty pipe then means its text holds all that came.
        std::lock_guard g(m_);
        // A poll error is turned into a failed read, so it leaves the loop the same way as end of
        // input.
        const ssize_t n = ready < 0 ? -1 : ::read(stream.fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        stream.text.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
    }
    // Leaving the loop has released the lock taken inside it, so it can be taken again here.
    // Closing and setting -1 under the lock keeps drain from querying a descriptor number that has
    // since been reused.
    std::lock_guard g(m_);
    ::close(stream.fd);
    stream.fd = -1;
}

// Waits until both pipes are empty, so the stored text is complete after the program has ended.
// The lock is dropped between checks because the pump threads need it to read.
void QwispProcess::drain() {
    const auto empty = [](int fd) {
        int queued = 0;
        // A closed stream or a failed query counts as empty, since nothing more can be waited for
        // there.
        return fd < 0 || ::ioctl(fd, FIONREAD, &queued) != 0 || queued == 0;
    };
    // The limit matters when another process still holds a pipe and keeps writing.
    const auto deadline = steady_clock::now() + seconds(10);
    while (steady_clock::now() < deadline) {
        {
            std::lock_guard g(m_);
            if (empty(out_.fd) && empty(err_.fd)) {
                return;
            }
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// Each wake searches the whole text from the start, so output from before the call counts towards
// count. To wait for a further occurrence, pass the total expected.
bool QwispProcess::wait_for_stdout(std::string_view text, milliseconds timeout, int count) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [&] {
        int seen = 0;
        // Advancing by one character counts overlapping matches: "aa" is found twice in "aaa".
        for (size_t at = out_.text.find(text); at != std::string::npos;
             at = out_.text.find(text, at + 1)) {
            ++seen;
        }
        return seen >= count;
    });
}

// Returns a copy made under the lock, because a pump thread may be appending to the text.
std::string QwispProcess::stdout_text() {
    std::lock_guard g(m_);
    return out_.text;
}

std::string QwispProcess::stderr_text() {
    std::lock_guard g(m_);
    return err_.text;
}

// Returns 0, which is not a valid window id, when the display cannot be opened or no window
// matches in time.
unsigned long QwispProcess::find_window(milliseconds timeout) {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) {
        return 0;
    }
    const auto deadline = steady_clock::now() + timeout;
    unsigned long found = 0;
    while (found == 0 && steady_clock::now() < deadline) {
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        // Only direct children of the root are examined, which is where top-level windows are when
        // no window manager reparents them.
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n && found == 0; ++i) {
                XWindowAttributes a;
                // The attributes come first because they fail for a window that has just gone. The
                // pid tells this process's window apart from those of others on the shared
                // display.
                if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
                    x_text_property(d, children[i], "_NET_WM_PID") == std::to_string(pid_) &&
                    x_text_property(d, children[i], "WM_NAME") == "Qwisp") {
                    found = children[i];
                }
            }
            if (children != nullptr) {
                XFree(children);
            }
        }
        if (found == 0) {
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    XCloseDisplay(d);
    return found;
}

std::pair<int, int> QwispProcess::window_size(unsigned long window) {
    Display* d = XOpenDisplay(display_.c_str());
    // Zeroed so that a failed query or an unopened display gives a size of 0 by 0.
    XWindowAttributes a{};
    if (d != nullptr) {
        XGetWindowAttributes(d, window, &a);
        XCloseDisplay(d);
    }
    return {a.width, a.height};
}

// Asks the window to close as a window manager would, so the program can run its own closing
// steps. True means the request was sent, not that the window has gone; wait_exit shows whether
// the program ended.
bool QwispProcess::close_window(milliseconds timeout) {
    const unsigned long w = find_window(timeout);
    if (w == 0) {
        return false;
    }
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) {
        return false;
    }
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 makes the receiver read the data as the long values filled in next.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d, w, False, NoEventMask, &ev) != 0;
    XFlush(d);
    XCloseDisplay(d);
    return sent;
}

// Returns the exit code, or nullopt both on time-out and when a signal ended the program. The
// stored status lets a second call answer without waiting on a pid already reaped.
std::optional<int> QwispProcess::wait_exit(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (!status_) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            // What it wrote before it ended is to be read before anyone asks for it.
            drain();
            break;
        }
        // Checked after waitpid, so a time-out of zero still notices a program that has already
        // ended.
        if (steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    if (WIFEXITED(*status_)) {
        return WEXITSTATUS(*status_);
    }
    return std::nullopt;
}

}  // namespace testsupport
