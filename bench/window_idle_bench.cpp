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
// A fourth run is the page's peer: the bare window with the program's bridge script, whose page
// calls a native handler answers at once with fixed answers of the program's idle size; it costs
// what the page and its one-second refresh cost anywhere. Beside CPU, each run's UI process
// wake-ups (voluntary context switches of all its threads) are counted per minute, per thread.
//
// Port 8765 must be free (hence isolated.sh). The same executable with "--bare" as its first
// argument is that bare window, with "--peer" the peer.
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
#include "shell/gtk/bridge_script.h"
#include "spread.h"
#include "support/json_reader.h"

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

// ---- the page's peer: the same bridge, answered natively ----

// What the program answers while idle with no game, after the call's id: the page shows what it
// shows beside the program, and every message is of the program's size.
std::string fixed_answer(std::string_view cmd) {
    static const std::map<std::string_view, std::string_view> answers = {
        {"get_game_ready_status",
         R"("ok":true,"value":{"phase":"game_not_running","label":"Game not running",)"
         R"("prompt_enabled":false,"heartbeat_ever":false,"heartbeat_fresh":false,)"
         R"("heartbeat_age_secs":null,"bridge_poll_ever":false,"bridge_poll_fresh":false,)"
         R"("bridge_poll_age_secs":null})"},
        {"get_active_prompt_progress", R"("ok":true,"value":null)"},
        {"get_mod_restart_notice", R"("ok":true,"value":null)"},
        {"get_mod_setup_notice",
         R"("ok":true,"value":"Qwisp couldn't find Dravex on this PC. Install Dravex.trek and )"
         R"(start it once, then open Qwisp again.")"},
        {"get_log_upload_status",
         R"("ok":true,"value":{"device_token_configured":false,"upload_enabled":true,)"
         R"("upload_endpoint":"https://ingest.dravex-qwisp.invalid/dravex-qwisp/ingest",)"
         R"("device_id":"34633904-3c96-4004-915b-966ecf5e65ec","device_name":"",)"
         R"("needs_device_name":true,"state":"idle","last_success_at":null,"last_error":null,)"
         R"("queued_entries":0,"uploaded_total":0})"},
        {"get_voice_settings",
         R"("ok":true,"value":{"hotkey":"F9","auto_send":false,"model_ready":false})"},
        {"get_api_key_configured", R"("ok":true,"value":false)"},
        {"plugin:updater|check",
         R"("ok":false,"error":"could not reach the update server (network error): Failed to )"
         R"(connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server")"},
    };
    const auto it = answers.find(cmd);
    return std::string(it != answers.end() ? it->second : R"("ok":true,"value":null)");
}

std::string fixed_reply(const support::json::View& call) {
    auto id = call.find("id");
    auto cmd = call.find("cmd");
    const std::string name =
        cmd && cmd->kind() == support::json::Kind::String ? cmd->string() : std::string();
    return "{\"id\":" + std::string(id ? id->raw() : "null") + "," + fixed_answer(name) + "}";
}

gboolean on_peer_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer) {
    gchar* raw = jsc_value_to_string(value);
    const std::string text = raw;
    g_free(raw);
    std::string answer = "null";
    if (!support::json::validate(text)) {
        const auto root = support::json::View::root(text);
        if (root.kind() == support::json::Kind::Array) {
            answer = "[";
            root.for_each_item([&](const support::json::View& call) {
                answer += (answer.size() > 1 ? "," : "") + fixed_reply(call);
                return true;
            });
            answer += "]";
        } else {
            answer = fixed_reply(root);
        }
    }
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
}

int run_bare(bool with_bridge) {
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
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (with_bridge) {
        const char* allow[] = {"qwisp://localhost/*", nullptr};
        WebKitUserScript* script = webkit_user_script_new_for_world(
            shell::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, shell::kBridgeWorld, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_signal_connect(content, "script-message-with-reply-received::qwisp",
                         G_CALLBACK(on_peer_message), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, shell::kBridgeHandler, shell::kBridgeWorld);
    }
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(content);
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

// Voluntary context switches of each thread of a process, by thread id, with its name.
std::map<long, std::pair<std::string, long>> switches(long pid) {
    std::map<long, std::pair<std::string, long>> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(t.path() / "comm"), status(t.path() / "status");
        std::string name;
        std::getline(comm, name);
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                out[std::stol(t.path().filename().string())] = {name, std::stol(line.substr(24))};
            }
        }
    }
    return out;
}

struct Sample {
    double cpu_s = 0;
    double ui_cpu_s = 0;  // the UI process alone
    double pss = 0, rss = 0, peak_rss = 0;
    double private_mib = 0;  // not shared with any other process: what the program alone holds
    int ui_heap_threads = 0;
    std::string detail;            // CPU seconds per process name
    double ui_wakeups = 0;         // per minute, the UI process's threads together
    std::string ui_wakeup_detail;  // per minute, per thread name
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
    s.private_mib = sum_mib(pids, "smaps_rollup", "Private_Clean") +
                    sum_mib(pids, "smaps_rollup", "Private_Dirty");
    s.peak_rss = sum_mib(pids, "status", "VmHWM");
    s.ui_heap_threads = heap_threads(app.pid());
    const auto before = cpu_seconds(pids);
    const double ui_before = cpu_seconds({app.pid()}).begin()->second;
    const auto woke_before = switches(app.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds_measured));
    s.ui_cpu_s = cpu_seconds({app.pid()}).begin()->second - ui_before;
    // Per thread name; a thread that ended meanwhile is not counted.
    const double per_minute = 60.0 / seconds_measured;
    std::map<std::string, double> by_name;
    for (const auto& [tid, after] : switches(app.pid())) {
        const auto it = woke_before.find(tid);
        by_name[after.first] +=
            (after.second - (it != woke_before.end() ? it->second.second : 0)) * per_minute;
    }
    for (const auto& [name, n] : by_name) {
        s.ui_wakeups += n;
        if (n >= 0.5) {
            char part[96];
            std::snprintf(part, sizeof part, "%s%s %.0f", s.ui_wakeup_detail.empty() ? "" : ", ",
                          name.c_str(), n);
            s.ui_wakeup_detail += part;
        }
    }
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
    if (argc > 1 && (std::string(argv[1]) == "--bare" || std::string(argv[1]) == "--peer")) {
        return run_bare(std::string(argv[1]) == "--peer");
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

    enum { kQwisp, kBare, kPeer, kWaiting, kRuns };
    std::vector<double> cpu[kRuns], ui[kRuns], pss[kRuns], rss[kRuns], peak[kRuns], woke[kRuns],
        priv[kRuns];
    for (int r = 0; r < rounds; ++r) {
        testsupport::TempDir tmp;
        Sample s[kRuns];
        s[kQwisp] =
            measure("qwisp", {.data_dir = tmp.path() / "data", .binary = qwisp}, settle, measured);
        s[kBare] =
            measure("bare", {.data_dir = tmp.path() / "bare", .binary = self, .args = {"--bare"}},
                    settle, measured);
        s[kPeer] =
            measure("peer", {.data_dir = tmp.path() / "peer", .binary = self, .args = {"--peer"}},
                    settle, measured);
        s[kWaiting] = measure("qwisp, wish waiting",
                              {.data_dir = tmp.path() / "wish",
                               .env = {{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", "1"}},
                               .binary = qwisp},
                              settle, measured, true);
        const char* names[kRuns] = {"qwisp", "bare web view", "page peer",
                                    "qwisp with a wish waiting"};
        std::printf("round %d:\n", r + 1);
        for (int k = 0; k < kRuns; ++k) {
            std::printf(
                "  %-26s %.2f s CPU, UI process %.2f s (%s); PSS %.0f MiB, private %.0f MiB, RSS "
                "%.0f MiB, peak RSS %.0f MiB; JavaScript heap threads in the UI process: %d; UI "
                "process wake-ups per minute %.0f (%s)\n",
                names[k], s[k].cpu_s, s[k].ui_cpu_s, s[k].detail.c_str(), s[k].pss,
                s[k].private_mib, s[k].rss, s[k].peak_rss, s[k].ui_heap_threads, s[k].ui_wakeups,
                s[k].ui_wakeup_detail.c_str());
            cpu[k].push_back(s[k].cpu_s);
            ui[k].push_back(s[k].ui_cpu_s);
            pss[k].push_back(s[k].pss);
            rss[k].push_back(s[k].rss);
            peak[k].push_back(s[k].peak_rss);
            woke[k].push_back(s[k].ui_wakeups);
            priv[k].push_back(s[k].private_mib);
        }
        std::fflush(stdout);
    }
    auto row = [&](const char* what, std::vector<double>* v, const char* unit, const char* fmt) {
        const Spread q = spread(v[kQwisp]), b = spread(v[kBare]), p = spread(v[kPeer]);
        const std::string three = std::string(fmt) + " / " + fmt + " / " + fmt + " %s";
        std::string line = std::string("%s (min / median / max): qwisp ") + three +
                           ", bare web view " + three + ", page peer " + three +
                           "; ratio of medians to the bare %.2f, to the peer %.2f\n";
        std::printf(line.c_str(), what, q.min, q.median, q.max, unit, b.min, b.median, b.max, unit,
                    p.min, p.median, p.max, unit, q.median / b.median, q.median / p.median);
    };
    std::printf("\n%d rounds, CPU per %d s after %d s idle:\n", rounds, measured, settle);
    row("idle CPU, all processes", cpu, "s", "%.2f");
    row("idle CPU, UI process", ui, "s", "%.2f");
    row("UI process wake-ups per minute", woke, "", "%.0f");
    row("PSS, all processes", pss, "MiB", "%.0f");
    row("private memory, all processes", priv, "MiB", "%.0f");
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
