// Idle CPU and memory of the program with its window open, against a bare WebKitGTK window that
// shows the same page with the program's own web view settings (an ephemeral context, no GL
// compositing) and nothing behind the page's calls. A third run is the program while one wish
// waits for the game (the page shows its progress row and spinner; a stand-in mod keeps the game
// ready with heartbeats). For each round, each program is started on an Xvfb display, left idle
// for the settle time, then its PSS (all its processes together) is taken and its CPU time
// counted over the measured time.
//
//   scripts/isolated.sh build/bench/bench_window_idle_bench [rounds=3] [measured s=30] [settle
//   s=10]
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

double pss_mib(const std::vector<long>& pids) {
    double kib = 0;
    for (long pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Pss:", 0) == 0) {
                kib += std::stod(line.substr(4));
            }
        }
    }
    return kib / 1024;
}

struct Sample {
    double cpu_s = 0;
    double pss = 0;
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
    s.pss = pss_mib(pids);
    const auto before = cpu_seconds(pids);
    std::this_thread::sleep_for(std::chrono::seconds(seconds_measured));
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
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int measured = argc > 2 ? std::atoi(argv[2]) : 30;
    const int settle = argc > 3 ? std::atoi(argv[3]) : 10;
    // An X server resets when its last client leaves, and Xvfb may then stop taking connections:
    // one connection of our own keeps it up between the runs.
    Display* keep = XOpenDisplay(testsupport::xvfb_display().c_str());
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path qwisp = self.parent_path().parent_path() / "qwisp";

    std::vector<double> cpu[3], pss[3];
    for (int r = 0; r < rounds; ++r) {
        testsupport::TempDir tmp;
        Sample ours =
            measure("qwisp", {.data_dir = tmp.path() / "data", .binary = qwisp}, settle, measured);
        Sample bare =
            measure("bare", {.data_dir = tmp.path() / "bare", .binary = self, .args = {"--bare"}},
                    settle, measured);
        Sample waiting = measure("qwisp, wish waiting",
                                 {.data_dir = tmp.path() / "wish",
                                  .env = {{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", "1"}},
                                  .binary = qwisp},
                                 settle, measured, true);
        std::printf(
            "round %d: qwisp %.2f s CPU (%s), %.0f MiB PSS | bare web view %.2f s CPU "
            "(%s), %.0f MiB PSS | qwisp with a wish waiting %.2f s CPU (%s)\n",
            r + 1, ours.cpu_s, ours.detail.c_str(), ours.pss, bare.cpu_s, bare.detail.c_str(),
            bare.pss, waiting.cpu_s, waiting.detail.c_str());
        std::fflush(stdout);
        cpu[0].push_back(ours.cpu_s);
        cpu[1].push_back(bare.cpu_s);
        cpu[2].push_back(waiting.cpu_s);
        pss[0].push_back(ours.pss);
        pss[1].push_back(bare.pss);
        pss[2].push_back(waiting.pss);
    }
    const Spread c0 = spread(cpu[0]), c1 = spread(cpu[1]), c2 = spread(cpu[2]);
    const Spread p0 = spread(pss[0]), p1 = spread(pss[1]);
    std::printf(
        "\nidle CPU per %d s (min / median / max): qwisp %.2f / %.2f / %.2f s, bare web view "
        "(same settings) %.2f / %.2f / %.2f s; ratio %.2f; qwisp uses %.1f %% of a core\n",
        measured, c0.min, c0.median, c0.max, c1.min, c1.median, c1.max, c0.median / c1.median,
        100.0 * c0.median / measured);
    std::printf(
        "CPU per %d s while one wish waits for the game: %.2f / %.2f / %.2f s; %.2f times the "
        "idle qwisp\n",
        measured, c2.min, c2.median, c2.max, c2.median / c0.median);
    std::printf(
        "PSS of all processes after %d s idle (min / median / max): qwisp %.0f / %.0f / "
        "%.0f MiB, bare web view (same settings) %.0f / %.0f / %.0f MiB; ratio %.2f\n",
        settle, p0.min, p0.median, p0.max, p1.min, p1.median, p1.max, p0.median / p1.median);
    if (keep != nullptr) {
        XCloseDisplay(keep);
    }
    return 0;
}
