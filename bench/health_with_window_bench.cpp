// GET /health with 64 keep-alive connections against the real program, its window and page
// running, everything of it on one core; the peer is a minimal one-thread Beast server on that
// core beside the page's peer window (window_idle_bench's "--peer": a bare WebKitGTK window with
// the program's web view settings and bridge, the page's calls answered natively with fixed
// answers), likewise on that core: the page's one-second refresh costs both sides alike, and what
// differs is the server. The load comes from the other cores. Rounds alternate the two.
//
//   scripts/isolated.sh build/bench/bench_health_with_window_bench [rounds=3] [connections=64]
//       [threads]   each thread's CPU and context switches per request, both sides
//       [beast2]    the peer with two I/O threads, as Beast's example runs it
//       [settle=5]  seconds from the first answer to the measurement at the least; then until
//                   the side is quiet (settle_side)
//
// Port 8765 must be free (hence isolated.sh). Requests per second of the server side's CPU time
// (the program's processes, or the Beast server's and the peer window's together) is the steadier
// figure on a shared machine; the serving threads' own CPU per request (the program's I/O thread,
// the Beast process) and requests per wall-clock second are printed beside it.
//
// The peer has one thread as the program's server has: where other work shares the core, the
// scheduler gives each runnable thread its share, so a two-thread peer gets more of the core and
// takes more requests per wake-up, a comparison of thread counts rather than of servers.
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "../tests/support/loopback_harness.h"
#include "../tests/support/mod_client.h"
#include "../tests/support/qwisp_process.h"
#include "../tests/support/temp_dir.h"
#include "keepalive_load.h"
#include "mini_beast_server.h"
#include "process_tree.h"
#include "spread.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using bench::allowed_cpus;
using bench::pin_task;
using bench::pin_tree;
using bench::process_tree;

// The program's own answer, byte for byte in size (no key is stored in the benchmark's run).
constexpr const char* kHealthBody =
    R"({"api_key_configured":false,"service":"Dravex Grok Proxy","status":"ok","version":"0.2.654"})";

double cpu_seconds(const std::vector<pid_t>& pids) {
    double total = 0;
    for (pid_t pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        unsigned long utime = 0, stime = 0;
        std::sscanf(line.c_str() + line.rfind(')') + 2,
                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

// The peer runs in a child process of its own, so that it can be pinned and counted like the
// program.
int serve_beast(int thread_count) {
    bench::MiniBeastServer server(thread_count, kHealthBody, 8765);
    server.join();
    return 0;
}

// ---- Load: keep-alive connections, one request in flight on each. ----

struct Served {
    bench::Rate rate;
    double serving_us = 0;  // CPU per request of the serving threads alone
};

// `serving` picks the threads that serve HTTP; with `threads`, what each thread of the server
// side spent per request is printed too.
Served health_load(int connections, const std::vector<int>& client_cpus,
                   const std::vector<pid_t>& server_side,
                   const std::function<bool(const bench::ThreadSample&)>& serving, bool threads) {
    if (threads) {  // the same threads without requests, just before
        const auto before = bench::thread_samples(server_side);
        std::this_thread::sleep_for(seconds(3));
        const auto after = bench::thread_samples(server_side);
        const double idle = bench::cpu_between(before, after, [](const auto&) { return true; });
        std::printf("  no requests, 3 s: %.3f s of CPU, by thread per second:\n", idle);
        bench::print_thread_use(before, after, 3, "second");
    }
    std::vector<std::map<pid_t, bench::ThreadSample>> samples;
    std::vector<double> cpu;
    auto rate =
        bench::keepalive_rate({.port = 8765,
                               .request = loopbacktest::request_bytes("GET", "/health"),
                               .connections = connections,
                               .pin_client = [&] { pin_task(0, client_cpus); },
                               .server_cpu_seconds =
                                   [&] {
                                       samples.push_back(bench::thread_samples(server_side));
                                       cpu.push_back(cpu_seconds(server_side));
                                       return cpu.back();
                                   },
                               .warm_up = milliseconds(500),
                               .measured = seconds(3)});
    if (!rate || samples.size() != 2) {
        std::fprintf(stderr, "no reply from /health\n");
        std::exit(1);
    }
    const double requests = rate->per_cpu_second * (cpu[1] - cpu[0]);
    Served out{*rate, requests > 0
                          ? bench::cpu_between(samples[0], samples[1], serving) * 1e6 / requests
                          : 0};
    if (threads) {
        std::printf("  %.0f requests, %.2f us of CPU each; by thread:\n", requests,
                    (cpu[1] - cpu[0]) * 1e6 / requests);
        bench::print_thread_use(samples[0], samples[1], requests, "request");
    }
    return out;
}

// Waits, `least` seconds at the least and a minute at most, until the side has spent under
// 50 ms of CPU in each of two seconds: under load, start-up (the page's first render, the web
// process's compilations) still ran well past a fixed five seconds, and whichever side's start
// ran into its measurement looked the dearer per request. Returns the seconds waited.
int settle_side(const std::function<std::vector<pid_t>()>& side, int least) {
    std::this_thread::sleep_for(seconds(least));
    int waited = least, quiet = 0;
    double last = cpu_seconds(side());
    while (quiet < 2 && waited < 60) {
        std::this_thread::sleep_for(seconds(1));
        ++waited;
        const double now = cpu_seconds(side());
        quiet = now - last < 0.05 ? quiet + 1 : 0;
        last = now;
    }
    return waited;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
}

void wait_for_window(testsupport::QwispProcess& p, const char* what) {
    if (p.find_window(seconds(60)) == 0) {
        std::fprintf(stderr, "%s: no window\n%s", what, p.stderr_text().c_str());
        std::exit(1);
    }
}

}  // namespace

using bench::Spread;
using bench::spread;

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--beast") {
        return serve_beast(std::atoi(argv[2]));
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
    bool threads = false;
    int beast_threads = 1;
    int settle = 5;  // the least
    for (int i = 3; i < argc; ++i) {
        threads = threads || std::string(argv[i]) == "threads";
        beast_threads = std::string(argv[i]) == "beast2" ? 2 : beast_threads;
        if (std::string(argv[i]).rfind("settle=", 0) == 0) {
            settle = std::atoi(argv[i] + 7);
        }
    }
    auto cpus = allowed_cpus();
    const std::vector<int> server_cpu{cpus.back()};
    std::vector<int> client_cpus(cpus.begin(), cpus.end() - 1);
    if (client_cpus.empty()) {
        client_cpus = cpus;
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path qwisp = self.parent_path().parent_path() / "qwisp";
    const fs::path peer_window = self.parent_path() / "bench_window_idle_bench";
    const char* peer_name =
        beast_threads == 1 ? "minimal Beast (one thread)" : "minimal Beast (two threads)";
    std::printf("load average at the start: %s", load_average().c_str());
    std::vector<double> ours_cpu, peer_cpu, ours_wall, peer_wall, ours_serving, peer_serving,
        cpu_ratio, serving_ratio;
    std::vector<int> ours_settled, peer_settled;
    for (int r = 0; r < rounds; ++r) {
        testsupport::TempDir tmp;
        Served ours, peer;
        {
            testsupport::QwispProcess app({.data_dir = tmp.path() / "data", .binary = qwisp});
            wait_for_window(app, "qwisp");
            testsupport::ModClient mod;
            if (!mod.wait_until_serving(seconds(20))) {
                std::fprintf(stderr, "port 8765 not ours (run under scripts/isolated.sh)\n");
                return 1;
            }
            pin_tree(app.pid(), server_cpu);
            const int waited = settle_side([&] { return process_tree(app.pid()); }, settle);
            pin_tree(app.pid(), server_cpu);
            ours_settled.push_back(waited);
            if (threads) {
                std::printf("qwisp, round %d:\n", r + 1);
            }
            ours = health_load(
                connections, client_cpus, process_tree(app.pid()),
                [&](const bench::ThreadSample& t) {
                    return t.pid == app.pid() && t.name == "loopback-io";
                },
                threads);
            app.close_window();
            app.wait_exit(seconds(20));
        }
        {
            testsupport::QwispProcess window(
                {.data_dir = tmp.path() / "peer", .binary = peer_window, .args = {"--peer"}});
            wait_for_window(window, "peer window");
            testsupport::QwispProcess server({.data_dir = tmp.path() / "beast",
                                              .with_display = false,
                                              .binary = self,
                                              .args = {"--beast", std::to_string(beast_threads)}});
            testsupport::ModClient probe;
            if (!probe.wait_until_serving(seconds(20))) {
                std::fprintf(stderr, "the Beast server did not answer\n");
                return 1;
            }
            auto whole_side = [&] {
                std::vector<pid_t> side = process_tree(window.pid());
                for (pid_t p : process_tree(server.pid())) {
                    side.push_back(p);
                }
                return side;
            };
            pin_tree(window.pid(), server_cpu);
            pin_tree(server.pid(), server_cpu);
            peer_settled.push_back(settle_side(whole_side, settle));
            pin_tree(window.pid(), server_cpu);
            pin_tree(server.pid(), server_cpu);
            const std::vector<pid_t> side = whole_side();
            if (threads) {
                std::printf("%s and peer window, round %d:\n", peer_name, r + 1);
            }
            peer = health_load(
                connections, client_cpus, side,
                [&](const bench::ThreadSample& t) { return t.pid == server.pid(); }, threads);
            window.close_window();
            window.wait_exit(seconds(20));
        }
        cpu_ratio.push_back(peer.rate.per_cpu_second / ours.rate.per_cpu_second);
        serving_ratio.push_back(ours.serving_us / peer.serving_us);
        std::printf(
            "round %d: qwisp %.1f k/s, %.1f k per CPU s, its server thread %.1f us per request | "
            "%s + peer window %.1f k/s, %.1f k per CPU s, the server %.1f us | CPU per request "
            "%.2f of the peer's, server threads %.2f | quiet after %d s and %d s\n",
            r + 1, ours.rate.per_second / 1e3, ours.rate.per_cpu_second / 1e3, ours.serving_us,
            peer_name, peer.rate.per_second / 1e3, peer.rate.per_cpu_second / 1e3, peer.serving_us,
            cpu_ratio.back(), serving_ratio.back(), ours_settled.back(), peer_settled.back());
        std::fflush(stdout);
        ours_cpu.push_back(ours.rate.per_cpu_second);
        peer_cpu.push_back(peer.rate.per_cpu_second);
        ours_wall.push_back(ours.rate.per_second);
        peer_wall.push_back(peer.rate.per_second);
        ours_serving.push_back(ours.serving_us);
        peer_serving.push_back(peer.serving_us);
    }
    const Spread a = spread(ours_cpu), b = spread(peer_cpu), c = spread(ours_wall),
                 d = spread(peer_wall), e = spread(ours_serving), f = spread(peer_serving),
                 g = spread(cpu_ratio), h = spread(serving_ratio);
    std::printf(
        "\nGET /health, %d connections, server side on CPU %d with its window (min / median / "
        "max), against %s:\n"
        "  requests per s of the side's CPU: qwisp %.1f / %.1f / %.1f k, peer %.1f / %.1f / %.1f "
        "k;\n    CPU per request, qwisp's of the peer's, round by round: %.2f / %.2f / %.2f\n"
        "  CPU per request of the serving threads: qwisp %.1f / %.1f / %.1f us, peer %.1f / "
        "%.1f / %.1f us;\n    qwisp's of the peer's, round by round: %.2f / %.2f / %.2f\n"
        "  per s (wall): qwisp %.1f / %.1f / %.1f k, peer %.1f / %.1f / %.1f k\n"
        "load average at the end: %s",
        connections, server_cpu[0], peer_name, a.min / 1e3, a.median / 1e3, a.max / 1e3,
        b.min / 1e3, b.median / 1e3, b.max / 1e3, g.min, g.median, g.max, e.min, e.median, e.max,
        f.min, f.median, f.max, h.min, h.median, h.max, c.min / 1e3, c.median / 1e3, c.max / 1e3,
        d.min / 1e3, d.median / 1e3, d.max / 1e3, load_average().c_str());
    return 0;
}
