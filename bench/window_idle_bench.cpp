// Idle CPU and memory of the program with its window open, against a bare WebKitGTK window that
// shows the same page with the program's own web view settings (an ephemeral context, no GL
// compositing) and nothing behind the page's calls. A third run is the program while one wish
// waits for the game (the page shows its progress row and spinner; a stand-in mod keeps the game
// ready with heartbeats). For each round, each program is started on an Xvfb display, left idle
// for the settle time, then its PSS and RSS (all its processes together), their peak RSS so far
// and its UI process's JavaScript heap threads are taken, and its CPU time is counted over the
// measured time, for all its processes and for the UI process alone. The three run interleaved,
// so that a busy moment of the machine falls on all of them alike.
//
//   scripts/isolated.sh build/bench/bench_window_idle_bench [rounds=5] [measured s=30] [settle
//   s=10] [program=build/qwisp]
//
// Port 8765 must be free (hence isolated.sh). The same executable with "--bare" as its first
// argument is that bare window.
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/mod_client.h"
#include "../tests/support/qwisp_process.h"
#include "../tests/support/temp_dir.h"
#include "shell/embedded_page.h"
#include "spread.h"

// Last: Xlib defines macros such as Status.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// ---- the bare window ----

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    std::string path = raw != nullptr && std::string(raw) != "/" ? raw : "/index.html";
    const shell::EmbeddedFile* file = shell::embedded_page().find(path);
    auto bytes = file ? shell::decompress(*file) : support::err("not found");
    if (!bytes) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    auto* content = new std::string(std::move(bytes).value());
    GBytes* gb = g_bytes_new_with_free_func(
        content->data(), content->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        content);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    const char* type = path.ends_with(".js")    ? "text/javascript"
                       : path.ends_with(".css") ? "text/css"
                                                : "text/html";
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(gb)),
                                     type);
    g_object_unref(stream);
    g_bytes_unref(gb);
}

int run_bare() {
    gdk_set_allowed_backends("x11");
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "qwisp", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "qwisp");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Qwisp");
    gtk_window_set_default_size(GTK_WINDOW(window), 720, 640);
    // The program's settings: without them the bare window composites through GL and is no peer.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qwisp://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// ---- measuring ----

struct Proc {
    long ppid = 0;
    double cpu_s = 0;  // user + system
    std::string name;
};

std::map<long, Proc> processes() {
    std::map<long, Proc> out;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) {
            continue;
        }
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::vector<std::string> f;
        std::string rest = line.substr(close + 2), word;
        for (char c : rest + " ") {
            if (c == ' ') {
                f.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        if (f.size() < 13) {
            continue;
        }
        // Fields from the state on: ppid is field 4, utime 14, stime 15.
        out[std::stol(name)] = {std::stol(f[1]), (std::stod(f[11]) + std::stod(f[12])) / hz,
                                line.substr(line.find('(') + 1, close - line.find('(') - 1)};
    }
    return out;
}

std::vector<long> tree(long root) {
    const auto all = processes();
    std::vector<long> out{root};
    for (size_t i = 0; i < out.size(); ++i) {
        for (const auto& [pid, p] : all) {
            if (p.ppid == out[i]) {
                out.push_back(pid);
            }
        }
    }
    return out;
}

// CPU seconds per process name.
std::map<std::string, double> cpu_seconds(const std::vector<long>& pids) {
    const auto all = processes();
    std::map<std::string, double> s;
    for (long pid : pids) {
        if (auto it = all.find(pid); it != all.end()) {
            s[it->second.name] += it->second.cpu_s;
        }
    }
    return s;
}

// The sum over the processes of a "Name: <kB> kB" line of a /proc file, in MiB.
double sum_mib(const std::vector<long>& pids, const char* file, const std::string& field) {
    double kib = 0;
    for (long pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(field + ":", 0) == 0) {
                kib += std::stod(line.substr(field.size() + 1));
            }
        }
    }
    return kib / 1024;
}

// Threads of JavaScriptCore's heap (its collector and helpers) in one process.
int heap_threads(long pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "comm");
        std::string name;
        std::getline(in, name);
        n += name.find("Heap") != std::string::npos || name.find("JSC") != std::string::npos;
    }
    return n;
}

struct Sample {
    double cpu_s = 0;
    double ui_cpu_s = 0;  // the UI process alone
    double pss = 0, rss = 0, peak_rss = 0;
    int ui_heap_threads = 0;
    std::string detail;  // CPU seconds per process name
};

Sample measure(const std::string& label, testsupport::QwispOptions options, int settle,
               int seconds_measured, bool wish_waiting = false) {
    testsupport::QwispProcess app(std::move(options));
    if (app.find_window(std::chrono::seconds(60)) == 0) {
        std::fprintf(stderr, "%s: no window\n%s", label.c_str(), app.stderr_text().c_str());
        std::exit(1);
    }
    testsupport::ModClient mod;
    std::unique_ptr<testsupport::HeartbeatLoop> heartbeats;
    if (wish_waiting) {
        if (!mod.wait_until_serving(std::chrono::seconds(20))) {
            std::fprintf(stderr, "%s: port 8765 not ours (run under scripts/isolated.sh)\n",
                         label.c_str());
            std::exit(1);
        }
        heartbeats = std::make_unique<testsupport::HeartbeatLoop>(mod);
        mod.heartbeat(true, true);
        (void)mod.pending();  // the mod's poll: the bridge counts as connected
        if (mod.submit("spawn a red sports car").status != 200) {
            std::fprintf(stderr, "%s: the wish was not queued\n", label.c_str());
            std::exit(1);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const auto pids = tree(app.pid());
    Sample s;
    s.pss = sum_mib(pids, "smaps_rollup", "Pss");
    s.rss = sum_mib(pids, "status", "VmRSS");
    s.peak_rss = sum_mib(pids, "status", "VmHWM");
    s.ui_heap_threads = heap_threads(app.pid());
    const auto before = cpu_seconds(pids);
    const double ui_before = cpu_seconds({app.pid()}).begin()->second;
    std::this_thread::sleep_for(std::chrono::seconds(seconds_measured));
    s.ui_cpu_s = cpu_seconds({app.pid()}).begin()->second - ui_before;
    for (const auto& [name, after] : cpu_seconds(pids)) {
        const double used = after - (before.count(name) ? before.at(name) : 0.0);
        s.cpu_s += used;
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %.2f", s.detail.empty() ? "" : ", ", name.c_str(),
                      used);
        s.detail += part;
    }
    app.close_window();
    app.wait_exit(std::chrono::seconds(20));
    return s;
}

}  // namespace

using bench::Spread;
using bench::spread;

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare") {
        return run_bare();
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int measured = argc > 2 ? std::atoi(argv[2]) : 30;
    const int settle = argc > 3 ? std::atoi(argv[3]) : 10;
    // An X server resets when its last client leaves, and Xvfb may then stop taking connections:
    // one connection of our own keeps it up between the runs.
    Display* keep = XOpenDisplay(testsupport::xvfb_display().c_str());
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path qwisp =
        argc > 4 ? fs::absolute(argv[4]) : self.parent_path().parent_path() / "qwisp";

    enum { kQwisp, kBare, kWaiting, kRuns };
    std::vector<double> cpu[kRuns], ui[kRuns], pss[kRuns], rss[kRuns], peak[kRuns];
    for (int r = 0; r < rounds; ++r) {
        testsupport::TempDir tmp;
        Sample s[kRuns];
        s[kQwisp] =
            measure("qwisp", {.data_dir = tmp.path() / "data", .binary = qwisp}, settle, measured);
        s[kBare] =
            measure("bare", {.data_dir = tmp.path() / "bare", .binary = self, .args = {"--bare"}},
                    settle, measured);
        s[kWaiting] = measure("qwisp, wish waiting",
                              {.data_dir = tmp.path() / "wish",
                               .env = {{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", "1"}},
                               .binary = qwisp},
                              settle, measured, true);
        const char* names[kRuns] = {"qwisp", "bare web view", "qwisp with a wish waiting"};
        std::printf("round %d:\n", r + 1);
        for (int k = 0; k < kRuns; ++k) {
            std::printf(
                "  %-26s %.2f s CPU, UI process %.2f s (%s); PSS %.0f MiB, RSS %.0f MiB, peak RSS "
                "%.0f MiB; JavaScript heap threads in the UI process: %d\n",
                names[k], s[k].cpu_s, s[k].ui_cpu_s, s[k].detail.c_str(), s[k].pss, s[k].rss,
                s[k].peak_rss, s[k].ui_heap_threads);
            cpu[k].push_back(s[k].cpu_s);
            ui[k].push_back(s[k].ui_cpu_s);
            pss[k].push_back(s[k].pss);
            rss[k].push_back(s[k].rss);
            peak[k].push_back(s[k].peak_rss);
        }
        std::fflush(stdout);
    }
    auto row = [&](const char* what, std::vector<double>* v, const char* unit, const char* fmt) {
        const Spread q = spread(v[kQwisp]), b = spread(v[kBare]);
        std::string line = std::string("%s (min / median / max): qwisp ") + fmt + " / " + fmt +
                           " / " + fmt + " %s, bare web view " + fmt + " / " + fmt + " / " + fmt +
                           " %s; ratio of medians %.2f\n";
        std::printf(line.c_str(), what, q.min, q.median, q.max, unit, b.min, b.median, b.max, unit,
                    q.median / b.median);
    };
    std::printf("\n%d rounds, CPU per %d s after %d s idle:\n", rounds, measured, settle);
    row("idle CPU, all processes", cpu, "s", "%.2f");
    row("idle CPU, UI process", ui, "s", "%.2f");
    row("PSS, all processes", pss, "MiB", "%.0f");
    row("RSS, all processes", rss, "MiB", "%.0f");
    row("peak RSS so far, all processes", peak, "MiB", "%.0f");
    const Spread w = spread(cpu[kWaiting]), wu = spread(ui[kWaiting]);
    std::printf(
        "CPU while one wish waits for the game: %.2f / %.2f / %.2f s (UI process %.2f / %.2f / "
        "%.2f s); %.2f times the idle qwisp of the same rounds\n",
        w.min, w.median, w.max, wu.min, wu.median, wu.max, w.median / spread(cpu[kQwisp]).median);
    if (keep != nullptr) {
        XCloseDisplay(keep);
    }
    return 0;
}
