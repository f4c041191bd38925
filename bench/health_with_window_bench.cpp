// GET /health with 64 keep-alive connections against the real program, its window and page
// running, everything of it on one core; the peer is a minimal Beast server on that core beside
// the page's peer window (window_idle_bench's "--peer": a bare WebKitGTK window with the program's
// web view settings and bridge, the page's calls answered natively with fixed answers), likewise
// on that core: the page's one-second refresh costs both sides alike, and what differs is the
// server. The load comes from the other cores. Rounds alternate the two.
//
//   scripts/isolated.sh build/bench/bench_health_with_window_bench [rounds=3] [connections=64]
//
// Port 8765 must be free (hence isolated.sh). Requests per second of the server side's CPU time
// (the program's or the Beast server's and the peer window's processes together) is the steadier
// figure on a shared machine; requests per wall-clock second are printed beside it.
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/loopback_harness.h"
#include "../tests/support/mod_client.h"
#include "../tests/support/qwisp_process.h"
#include "../tests/support/temp_dir.h"
#include "keepalive_load.h"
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

// ---- The peer: a minimal Beast server, Beast's own asynchronous example answering /health. ----

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class MiniSession : public std::enable_shared_from_this<MiniSession> {
  public:
    explicit MiniSession(net::ip::tcp::socket s) : stream_(std::move(s)) {}
    void read() {
        req_ = {};
        stream_.expires_after(seconds(30));
        http::async_read(stream_, buffer_, req_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (!ec) {
                                 self->write();
                             }
                         });
    }

  private:
    void write() {
        auto res =
            std::make_shared<http::response<http::string_body>>(http::status::ok, req_.version());
        res->set(http::field::content_type, "application/json");
        res->keep_alive(req_.keep_alive());
        res->body() = kHealthBody;
        res->prepare_payload();
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, size_t) {
                              if (!ec && res->keep_alive()) {
                                  self->read();
                              }
                          });
    }
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
};

// Runs in a child process of its own, so that it can be pinned and counted like the program.
int serve_beast() {
    net::io_context ioc{2};
    net::ip::tcp::acceptor acceptor{ioc, {net::ip::address_v4::loopback(), 8765}};
    std::function<void()> accept = [&] {
        acceptor.async_accept(net::make_strand(ioc),
                              [&](beast::error_code ec, net::ip::tcp::socket s) {
                                  if (!ec) {
                                      std::make_shared<MiniSession>(std::move(s))->read();
                                  }
                                  accept();
                              });
    };
    accept();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] { ioc.run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    return 0;
}

// ---- Load: keep-alive connections, one request in flight on each. ----

bench::Rate health_load(int connections, const std::vector<int>& client_cpus,
                        const std::vector<pid_t>& server_side) {
    auto rate =
        bench::keepalive_rate({.port = 8765,
                               .request = loopbacktest::request_bytes("GET", "/health"),
                               .connections = connections,
                               .pin_client = [&] { pin_task(0, client_cpus); },
                               .server_cpu_seconds = [&] { return cpu_seconds(server_side); },
                               .warm_up = milliseconds(500),
                               .measured = seconds(3)});
    if (!rate) {
        std::fprintf(stderr, "no reply from /health\n");
        std::exit(1);
    }
    return *rate;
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
    if (argc > 1 && std::string(argv[1]) == "--beast") {
        return serve_beast();
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
    auto cpus = allowed_cpus();
    const std::vector<int> server_cpu{cpus.back()};
    std::vector<int> client_cpus(cpus.begin(), cpus.end() - 1);
    if (client_cpus.empty()) {
        client_cpus = cpus;
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path qwisp = self.parent_path().parent_path() / "qwisp";
    const fs::path peer_window = self.parent_path() / "bench_window_idle_bench";
    const int settle = 5;
    std::vector<double> ours_cpu, peer_cpu, ours_wall, peer_wall;
    for (int r = 0; r < rounds; ++r) {
        testsupport::TempDir tmp;
        bench::Rate ours, peer;
        {
            testsupport::QwispProcess app({.data_dir = tmp.path() / "data", .binary = qwisp});
            wait_for_window(app, "qwisp");
            testsupport::ModClient mod;
            if (!mod.wait_until_serving(seconds(20))) {
                std::fprintf(stderr, "port 8765 not ours (run under scripts/isolated.sh)\n");
                return 1;
            }
            std::this_thread::sleep_for(seconds(settle));
            pin_tree(app.pid(), server_cpu);
            ours = health_load(connections, client_cpus, process_tree(app.pid()));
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
                                              .args = {"--beast"}});
            testsupport::ModClient probe;
            if (!probe.wait_until_serving(seconds(20))) {
                std::fprintf(stderr, "the Beast server did not answer\n");
                return 1;
            }
            std::this_thread::sleep_for(seconds(settle));
            pin_tree(window.pid(), server_cpu);
            pin_tree(server.pid(), server_cpu);
            std::vector<pid_t> side = process_tree(window.pid());
            for (pid_t p : process_tree(server.pid())) {
                side.push_back(p);
            }
            peer = health_load(connections, client_cpus, side);
            window.close_window();
            window.wait_exit(seconds(20));
        }
        std::printf(
            "round %d: qwisp %.1f k/s (%.1f k per CPU s) | minimal Beast + peer window %.1f k/s "
            "(%.1f k per CPU s)\n",
            r + 1, ours.per_second / 1e3, ours.per_cpu_second / 1e3, peer.per_second / 1e3,
            peer.per_cpu_second / 1e3);
        std::fflush(stdout);
        ours_cpu.push_back(ours.per_cpu_second);
        peer_cpu.push_back(peer.per_cpu_second);
        ours_wall.push_back(ours.per_second);
        peer_wall.push_back(peer.per_second);
    }
    const Spread a = spread(ours_cpu), b = spread(peer_cpu), c = spread(ours_wall),
                 d = spread(peer_wall);
    std::printf(
        "\nGET /health, %d connections, server side on CPU %d with its window (min / median / "
        "max):\n  per s of its CPU: qwisp %.1f / %.1f / %.1f k, minimal Beast %.1f / %.1f / %.1f "
        "k; ratio %.2f\n  per s (wall):     qwisp %.1f / %.1f / %.1f k, minimal Beast %.1f / %.1f "
        "/ %.1f k; ratio %.2f\n",
        connections, server_cpu[0], a.min / 1e3, a.median / 1e3, a.max / 1e3, b.min / 1e3,
        b.median / 1e3, b.max / 1e3, a.median / b.median, c.min / 1e3, c.median / 1e3, c.max / 1e3,
        d.min / 1e3, d.median / 1e3, d.max / 1e3, c.median / d.median);
    return 0;
}
