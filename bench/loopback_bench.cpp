// Figures of the loopback server, each against its peer:
//   throughput   GET /health with 8 and 64 keep-alive connections, the server on one core,
//                against a minimal Beast server on the same core (3 rounds, min/median/max);
//   mod          GET /health as the mod sends it: one keep-alive connection, one request at a
//                time; the server's CPU time and voluntary context switches per request, with
//                one and with two I/O threads, against a minimal one-thread Beast server
//                (5 rounds, interleaved, min/median/max); back to back, and paced (a pause of
//                1 ms after each answer, as a polling mod leaves the server idle between
//                requests); the client's own switches beside them;
//   flood        the mod's poll (a connection per request, as the mod does) with 1,100 idle
//                connections open, against the same polls with none, under a 1,024 soft
//                descriptor limit;
//   dribblers    the poll while 600 connections send a request body a byte every 10-20 s,
//                each re-opened as soon as the server closes it, against polls with none;
//   bodies       the poll while 8 clients stream 2 MiB JSON bodies, against polls with none
//                (bodies qwisp1 / qwisp2: with one / two I/O threads);
//   hanging      the poll while 16 proxied calls hang upstream, against polls with none;
//   memory       bytes held while one 2 MiB body is read and handled, as a multiple of its
//                size, per body shape and route, beside the tree readers it replaced.
//
//   bench_loopback_bench            all of them (each server in a process of its own)
//   bench_loopback_bench memory     one of them
//   bench_loopback_bench throughput OTHER   also the server of OTHER, this benchmark built from
//                                           another revision, in the same rounds
//   bench_loopback_bench dribblers OTHER    the server of OTHER instead of this one
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/fake_http_server.h"
#include "../tests/support/loopback_harness.h"
#include "keepalive_load.h"
#include "loopback/records.h"
#include "mini_beast_server.h"
#include "process_tree.h"
#include "support/json_reader.h"

using namespace std::chrono;
using loopbacktest::Connection;
using loopbacktest::request_bytes;

extern char** environ;

// ---- Live heap bytes, counted only while the memory figure is taken. ----

namespace {

using bench::allowed_cpus;

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* counted_alloc(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    if (g_counting.load(std::memory_order_relaxed)) {
        const int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                             static_cast<int64_t>(malloc_usable_size(p));
        int64_t peak = g_peak.load();
        while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
        }
    }
    return p;
}

void counted_free(void* p) {
    if (p == nullptr) {
        return;
    }
    if (g_counting.load(std::memory_order_relaxed)) {
        g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    }
    std::free(p);
}
}  // namespace

void* operator new(size_t n) {
    return counted_alloc(n);
}
void* operator new[](size_t n) {
    return counted_alloc(n);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
    counted_free(p);
}

namespace {

const char* const kHealthBody =
    R"({"api_key_configured":true,"service":"Dravex Grok Proxy","status":"ok","version":"0.2.654"})";
const char* const kAsk = R"({"messages":[{"role":"user","content":"## User Request\nred car"}]})";
constexpr size_t kTwoMiB = 2 * 1024 * 1024;

double pct(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void pin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) {
        CPU_SET(c, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

void set_soft_fd_limit(rlim_t soft) {
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = std::min(soft, l.rlim_max);
    setrlimit(RLIMIT_NOFILE, &l);
}

// ---- Server processes: this program run as "serve <kind> <cpu> <fd soft limit> <upstream>". ----

int serve(int argc, char** argv) {
    const std::string kind = argv[2];
    const int cpu = std::atoi(argv[3]);
    if (cpu >= 0) {
        pin({cpu});
    }
    if (std::atoi(argv[4]) > 0) {
        set_soft_fd_limit(static_cast<rlim_t>(std::atoi(argv[4])));
    }
    const std::string upstream = argc > 5 ? argv[5] : "";
    std::unique_ptr<bench::MiniBeastServer> mini;
    std::unique_ptr<loopbacktest::World> world;
    uint16_t port = 0;
    if (kind == "beast" || kind == "beast1") {
        mini = std::make_unique<bench::MiniBeastServer>(kind == "beast1" ? 1 : 2, kHealthBody);
        port = mini->port();
    } else {
        loopback::ServerLimits limits;
        if (kind == "qwisp1" || kind == "qwisp2") {
            limits.io_threads = kind == "qwisp1" ? 1 : 2;
        }
        world = std::make_unique<loopbacktest::World>(seconds(120), upstream, limits);
        world->set_key("bench-key");
        port = world->port();
    }
    std::printf("%u\n", port);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    if (world) {
        auto s = world->server->stats();
        std::fprintf(stderr,
                     "  (server: %zu open, cap %zu, %llu closed to make room, %llu refused, "
                     "%llu failed accepts)\n",
                     s.open_connections, s.max_connections,
                     static_cast<unsigned long long>(s.closed_for_room),
                     static_cast<unsigned long long>(s.refused),
                     static_cast<unsigned long long>(s.accept_failures));
    }
    return 0;
}

class ServerProcess {
  public:
    // exe: the program whose server runs; this one unless another build is compared.
    ServerProcess(const std::string& kind, int cpu, int fd_limit, const std::string& upstream = "",
                  const std::string& exe = "/proc/self/exe") {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string cpu_s = std::to_string(cpu), fd_s = std::to_string(fd_limit);
        std::vector<char*> args = {const_cast<char*>(exe.c_str()),
                                   const_cast<char*>("serve"),
                                   const_cast<char*>(kind.c_str()),
                                   cpu_s.data(),
                                   fd_s.data(),
                                   const_cast<char*>(upstream.c_str()),
                                   nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, args.data(), environ) != 0) {
            std::perror("posix_spawn");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        FILE* f = fdopen(out[0], "r");
        unsigned p = 0;
        if (std::fscanf(f, "%u", &p) != 1) {
            std::fprintf(stderr, "server process did not start\n");
            std::exit(1);
        }
        std::fclose(f);
        port_ = static_cast<uint16_t>(p);
    }
    ~ServerProcess() {
        ::close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    uint16_t port() const { return port_; }
    // CPU seconds the server process has used so far.
    double cpu_seconds() const {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
        if (f == nullptr) {
            return 0;
        }
        char buf[1024] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        const char* after = std::strrchr(buf, ')');
        unsigned long utime = 0, stime = 0;
        if (n == 0 || after == nullptr ||
            std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                        &stime) != 2) {
            return 0;
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // Voluntary context switches of all the server's threads so far.
    double voluntary_switches() const {
        double total = 0;
        const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(dir)) {
            FILE* f = std::fopen((task.path() / "status").c_str(), "r");
            if (f == nullptr) {
                continue;
            }
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                unsigned long n = 0;
                if (std::sscanf(line, "voluntary_ctxt_switches: %lu", &n) == 1) {
                    total += static_cast<double>(n);
                }
            }
            std::fclose(f);
        }
        return total;
    }

  private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    uint16_t port_ = 0;
};

// ---- Load: keep-alive connections, one request in flight on each. ----

using bench::Rate;

// On a shared machine the server's core is not its own: requests per CPU second of the server
// is the steadier figure, and what the core would serve were it free.
Rate health_throughput(const ServerProcess& server, int connections,
                       const std::vector<int>& client_cpus) {
    return bench::keepalive_rate({.port = server.port(),
                                  .request = request_bytes("GET", "/health"),
                                  .connections = connections,
                                  .pin_client = [&] { pin(client_cpus); },
                                  .server_cpu_seconds = [&] { return server.cpu_seconds(); },
                                  .warm_up = milliseconds(300),
                                  .measured = seconds(2)})
        .value_or(Rate{});
}

// `other`, when given, is this benchmark built from another revision: its server is measured in
// the same rounds, so that a change can be compared on a machine whose load comes and goes.
void throughput(const std::string& other) {
    auto cpus = allowed_cpus();
    const int server_cpu = cpus.back();
    std::vector<int> client_cpus(cpus.begin(), cpus.end() - 1);
    if (client_cpus.empty()) {
        client_cpus = cpus;
    }
    const int rounds = other.empty() ? 3 : 5;
    std::printf(
        "GET /health, server on CPU %d, load from %zu other CPUs, %d rounds of 2 s "
        "(min / median / max)\n",
        server_cpu, client_cpus.size(), rounds);
    for (int connections : {8, 64}) {
        std::vector<Rate> ours, peer, theirs;
        for (int round = 0; round < rounds; ++round) {
            {
                ServerProcess p("beast", server_cpu, 0);
                peer.push_back(health_throughput(p, connections, client_cpus));
            }
            {
                ServerProcess p("qwisp", server_cpu, 0);
                ours.push_back(health_throughput(p, connections, client_cpus));
            }
            if (!other.empty()) {
                ServerProcess p("qwisp", server_cpu, 0, "", other);
                theirs.push_back(health_throughput(p, connections, client_cpus));
            }
        }
        auto show = [](const char* what, std::vector<Rate> v, double Rate::*field) {
            std::sort(v.begin(), v.end(),
                      [&](const Rate& a, const Rate& b) { return a.*field < b.*field; });
            std::printf(" %s %5.1f / %5.1f / %5.1f k", what, v.front().*field / 1e3,
                        v[v.size() / 2].*field / 1e3, v.back().*field / 1e3);
            return v[v.size() / 2].*field;
        };
        for (auto [label, field] : {std::pair{"per s of its CPU", &Rate::per_cpu_second},
                                    std::pair{"per s (wall)    ", &Rate::per_second}}) {
            std::printf("  %2d connections, requests %s:", connections, label);
            const double a = show("Qwisp", ours, field);
            const double b = show("  minimal Beast", peer, field);
            std::printf("   ratio %.2f", a / b);
            if (!other.empty()) {
                const double c = show("  other build", theirs, field);
                std::printf("   ratio to it %.2f", a / c);
            }
            std::printf("\n");
        }
    }
}

// ---- The mod's pattern: one keep-alive connection, one request at a time. ----

struct PerRequest {
    double cpu_micros = 0;
    double switches = 0;
    double client_switches = 0;  // this thread's, its pauses left out
};

long own_voluntary_switches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// pause: after each answer, before the next request (each pause is one switch of the client's,
// not counted).
PerRequest one_at_a_time(const ServerProcess& server, int requests,
                         std::chrono::microseconds pause = {}) {
    Connection c(server.port());
    const std::string health = request_bytes("GET", "/health");
    for (int i = 0; i < 200; ++i) {  // warm up
        c.send(health);
        (void)c.read();
    }
    const double cpu = server.cpu_seconds();
    const double switches = server.voluntary_switches();
    const long own = own_voluntary_switches();
    int done = 0, paused = 0;
    for (; done < requests; ++done) {
        c.send(health);
        auto r = c.read(false, seconds(5));
        if (!r || r->status != 200) {
            break;
        }
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
            ++paused;
        }
    }
    if (done == 0) {
        return {};
    }
    return {(server.cpu_seconds() - cpu) * 1e6 / done,
            (server.voluntary_switches() - switches) / done,
            static_cast<double>(own_voluntary_switches() - own - paused) / done};
}

void mod_pattern() {
    const int rounds = 5;
    const char* kinds[] = {"beast1", "qwisp1", "qwisp2"};
    const char* names[] = {"minimal Beast, one thread", "Qwisp, one I/O thread",
                           "Qwisp, two I/O threads"};
    for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(1000)}) {
        const int requests = pause.count() > 0 ? 3000 : 20000;
        std::vector<PerRequest> seen[3];
        for (int round = 0; round < rounds; ++round) {
            for (int k = 0; k < 3; ++k) {
                ServerProcess p(kinds[k], -1, 0);
                seen[k].push_back(one_at_a_time(p, requests, pause));
            }
        }
        std::printf(
            "GET /health, one keep-alive connection, one request at a time%s, %d requests "
            "per round, %d rounds (min / median / max)\n",
            pause.count() > 0 ? " and 1 ms between an answer and the next request"
                              : ", back to back",
            requests, rounds);
        double peer_cpu = 0, peer_switches = 0;
        for (int k = 0; k < 3; ++k) {
            std::vector<double> cpu, sw, client;
            for (const auto& r : seen[k]) {
                cpu.push_back(r.cpu_micros);
                sw.push_back(r.switches);
                client.push_back(r.client_switches);
            }
            std::sort(cpu.begin(), cpu.end());
            std::sort(sw.begin(), sw.end());
            std::sort(client.begin(), client.end());
            const double mc = cpu[cpu.size() / 2], ms = sw[sw.size() / 2];
            if (k == 0) {
                peer_cpu = mc;
                peer_switches = ms;
            }
            std::printf(
                "  %-27s CPU %5.1f / %5.1f / %5.1f us, voluntary switches %.2f / %.2f / "
                "%.2f per request (the client's %.2f)",
                names[k], cpu.front(), mc, cpu.back(), sw.front(), ms, sw.back(),
                client[client.size() / 2]);
            if (k > 0) {
                std::printf("; CPU ratio %.2f, switches %+.2f", mc / peer_cpu, ms - peer_switches);
            }
            std::printf("\n");
        }
    }
}

// ---- Poll latency. ----

struct Polls {
    std::vector<double> micros;
    int failed = 0;
};

// The mod's way: a connection per request.
Polls polls_fresh(uint16_t port, int count) {
    Polls p;
    const std::string poll = request_bytes("GET", "/api/prompt/pending");
    for (int i = 0; i < count; ++i) {
        auto start = steady_clock::now();
        Connection c(port);
        c.send(poll);
        auto r = c.read(false, seconds(2));
        if (!r || r->status != 200) {
            if (++p.failed == 20) {
                break;  // a server that fails this often fails them all
            }
            continue;
        }
        p.micros.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    return p;
}

// Polls and heartbeats on one keep-alive connection.
Polls polls_kept(uint16_t port, int count) {
    Polls p;
    Connection c(port);
    const std::string poll = request_bytes("GET", "/api/prompt/pending");
    const std::string beat = request_bytes(
        "POST", "/api/game/heartbeat", R"({"level_loaded":true,"player_vehicle_present":true})");
    for (int i = 0; i < count; ++i) {
        auto start = steady_clock::now();
        c.send(i % 2 == 0 ? poll : beat);
        if (!c.read(false, seconds(5))) {
            ++p.failed;
            break;
        }
        p.micros.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    return p;
}

void print_polls(const char* label, const Polls& p) {
    std::printf("  %-34s p50 %9.1f us  p99 %9.1f us  failed %d\n", label, pct(p.micros, 0.5),
                pct(p.micros, 0.99), p.failed);
}

void ratio(const Polls& loaded, const Polls& idle) {
    std::printf("  p99 ratio (loaded / idle): %.2f\n",
                pct(loaded.micros, 0.99) / pct(idle.micros, 0.99));
}

void flood() {
    std::printf("Poll with 1,100 idle connections open (server soft descriptor limit 1,024)\n");
    set_soft_fd_limit(RLIM_INFINITY);
    ServerProcess server("qwisp", -1, 1024);
    auto idle = polls_fresh(server.port(), 1000);
    std::vector<int> flood;
    for (int i = 0; i < 1100; ++i) {
        int fd = loopbacktest::connect_to(server.port());
        if (fd >= 0) {
            flood.push_back(fd);
        }
    }
    std::this_thread::sleep_for(milliseconds(200));
    auto loaded = polls_fresh(server.port(), 1000);
    print_polls("polls, nothing else open", idle);
    char label[64];
    std::snprintf(label, sizeof label, "polls, %zu idle connections", flood.size());
    print_polls(label, loaded);
    ratio(loaded, idle);
    for (int fd : flood) {
        ::close(fd);
    }
}

// Connections that each send a request header and then a body byte every 10-20 s; each is opened
// again as soon as the server closes it.
class Dribblers {
  public:
    Dribblers(uint16_t port, int count) : port_(port) {
        thread_ = std::thread([this, count] { run(count); });
    }
    ~Dribblers() {
        stop_ = true;
        thread_.join();
    }
    int open() const { return open_.load(); }
    int reopened() const { return reopened_.load(); }

  private:
    struct Conn {
        int fd = -1;
        steady_clock::time_point next;
    };
    void connect(Conn& c) {
        static const std::string head =
            "POST /api/prompt/submit HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
            "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
        c.fd = loopbacktest::connect_to(port_);
        if (c.fd >= 0) {
            loopbacktest::send_all(c.fd, head);
        }
        c.next = steady_clock::now() + milliseconds(10000 + std::rand() % 10000);
    }
    void run(int count) {
        std::vector<Conn> conns(static_cast<size_t>(count));
        for (auto& c : conns) {
            connect(c);
        }
        std::vector<pollfd> watch(conns.size());
        while (!stop_) {
            int n = 0;
            for (size_t i = 0; i < conns.size(); ++i) {
                watch[i] = {conns[i].fd, POLLIN, 0};
                n += conns[i].fd >= 0 ? 1 : 0;
            }
            open_ = n;
            ::poll(watch.data(), watch.size(), 50);
            const auto now = steady_clock::now();
            for (size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                if (c.fd < 0 || watch[i].revents != 0) {  // closed (or refused): again
                    if (c.fd >= 0) {
                        ::close(c.fd);
                    }
                    connect(c);
                    ++reopened_;
                } else if (now >= c.next) {
                    loopbacktest::send_all(c.fd, " ");
                    c.next = now + milliseconds(10000 + std::rand() % 10000);
                }
            }
        }
        for (auto& c : conns) {
            if (c.fd >= 0) {
                ::close(c.fd);
            }
        }
    }
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

// exe: the program whose server is measured; this one unless another build is compared.
void dribblers(const std::string& exe) {
    std::printf("Poll while 600 connections dribble request bodies (a byte every 10-20 s), %s\n",
                exe == "/proc/self/exe" ? "this build" : exe.c_str());
    ServerProcess server("qwisp", -1, 1024, "", exe);
    auto idle = polls_fresh(server.port(), 1000);
    Dribblers attack(server.port(), 600);
    std::this_thread::sleep_for(seconds(2));  // every dribbler connected and sent its header
    // A poll every 10 ms for 15 s: dribblers are closed and re-opened meanwhile.
    Polls loaded;
    const auto end = steady_clock::now() + seconds(15);
    while (steady_clock::now() < end) {
        auto p = polls_fresh(server.port(), 1);
        loaded.micros.insert(loaded.micros.end(), p.micros.begin(), p.micros.end());
        loaded.failed += p.failed;
        std::this_thread::sleep_for(milliseconds(10));
    }
    print_polls("polls, nothing else", idle);
    char label[64];
    std::snprintf(label, sizeof label, "polls, %d dribblers", attack.open());
    print_polls(label, loaded);
    std::printf("  dribbler connections re-opened meanwhile: %d\n", attack.reopened());
    if (!loaded.micros.empty()) {
        ratio(loaded, idle);
    }
}

std::string big_claim_body() {
    std::string body = R"({"id":"x","pad":[)";
    while (body.size() + 4 < kTwoMiB) {
        body += "0,";
    }
    body += "0]}";
    return body;
}

// kind: "qwisp", or "qwisp1" / "qwisp2" for one or two I/O threads.
void bodies(const std::string& kind) {
    std::printf("Poll while 8 clients stream 2 MiB JSON bodies (an array of zeros), %s\n",
                kind.c_str());
    ServerProcess server(kind, -1, 0);
    auto idle = polls_kept(server.port(), 2000);
    const std::string request = request_bytes("POST", "/api/prompt/claim", big_claim_body());
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            Connection c(server.port());
            while (!stop) {
                c.send(request);
                if (!c.read(false, seconds(30))) {
                    break;
                }
                ++sent;
            }
        });
    }
    std::this_thread::sleep_for(milliseconds(300));
    const auto start = steady_clock::now();
    const int before = sent.load();
    auto loaded = polls_kept(server.port(), 2000);
    const double secs = duration<double>(steady_clock::now() - start).count();
    const int bodies_read = sent.load() - before;
    stop = true;
    for (auto& t : clients) {
        t.join();
    }
    print_polls("polls, nothing else", idle);
    print_polls("polls, 8 streaming 2 MiB bodies", loaded);
    std::printf("  bodies read meanwhile: %.0f per second\n", bodies_read / secs);
    ratio(loaded, idle);
}

void hanging() {
    std::printf("Poll while 16 proxied calls hang upstream\n");
    testsupport::FakeHttpServer upstream;
    testsupport::FakeResponse hang;
    hang.hang = true;
    upstream.route("/v1/chat/completions", hang);
    ServerProcess server("qwisp", -1, 0, upstream.url("/v1/chat/completions"));
    auto idle = polls_kept(server.port(), 2000);
    std::vector<std::unique_ptr<Connection>> calls;
    for (int i = 0; i < 16; ++i) {
        calls.push_back(std::make_unique<Connection>(server.port()));
        calls.back()->send(request_bytes("POST", "/", std::string(kAsk)));
    }
    upstream.wait_for_requests(16, seconds(10));
    auto loaded = polls_kept(server.port(), 2000);
    print_polls("polls, nothing hanging", idle);
    print_polls("polls, 16 calls hanging", loaded);
    ratio(loaded, idle);
    upstream.stop();
    for (auto& c : calls) {
        c->read();
    }
}

// ---- Memory held while one body is read. ----

struct Shape {
    const char* name;
    std::string (*fill)(size_t);  // JSON value of about that many bytes
};

// Each fills at most n bytes.
std::string zeros(size_t n) {
    std::string s = "[";
    while (s.size() + 4 <= n) {
        s += "0,";
    }
    return s + "0]";
}
std::string empty_objects(size_t n) {
    std::string s = "[";
    while (s.size() + 6 <= n) {
        s += "{},";
    }
    return s + "{}]";
}
std::string long_text(size_t n) {
    return "\"" + std::string(n - 2, 'a') + "\"";
}
std::string many_keys(size_t n) {
    std::string s = "{";
    for (size_t k = 0; s.size() + 32 <= n; ++k) {
        s += "\"k" + std::to_string(k) + "\":0,";  // k1 < k10 < k2: not in key order
    }
    return s + "\"z\":0}";
}

// The most the heap held during fn beyond what it held before (counting is on in this process
// from its start, so every free matches a counted allocation).
template <class F>
int64_t peak_during(F&& fn) {
    std::this_thread::sleep_for(milliseconds(200));  // what the last request left is freed
    const int64_t before = g_live.load();
    g_peak = before;
    fn();
    return g_peak.load() - before;
}

void memory() {
    g_counting = true;
    // The upstream runs in a process of its own so that its copy of each body is not counted.
    int ready[2];
    if (pipe(ready) != 0) {
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        testsupport::FakeHttpServer upstream;
        upstream.route("/v1/chat/completions", testsupport::FakeResponse::text(200, "{}"));
        const uint16_t port = upstream.port();
        if (::write(ready[1], &port, sizeof port) != sizeof port) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    uint16_t upstream_port = 0;
    if (::read(ready[0], &upstream_port, sizeof upstream_port) != sizeof upstream_port) {
        return;
    }
    loopbacktest::World w(
        seconds(30), "http://127.0.0.1:" + std::to_string(upstream_port) + "/v1/chat/completions");
    w.set_key("bench-key");

    const Shape shapes[] = {{"array of zeros", zeros},
                            {"array of empty objects", empty_objects},
                            {"one long string", long_text},
                            {"object of 90k keys", many_keys}};
    std::printf("Heap held while one 2 MiB body is read and handled (multiple of the body)\n");
    std::printf("  %-24s %12s %12s %14s %14s\n", "body", "record route", "proxy route",
                "tree reader*", "nlohmann*");
    for (const auto& shape : shapes) {
        const std::string record_body = R"({"id":"x","pad":)" + shape.fill(kTwoMiB - 17) + "}";
        const std::string proxy_body =
            R"({"api_key":"k","messages":[{"role":"user","content":"hi"}],"pad":)" +
            shape.fill(kTwoMiB - 66) + "}";
        auto exchange_held = [&](const std::string& path, const std::string& body) {
            const std::string request = request_bytes("POST", path, body);
            Connection c(w.port());
            std::optional<loopbacktest::Response> r;
            const int64_t held = peak_during([&] {
                c.send(request);
                r = c.read(false, seconds(30));
            });
            if (!r || (r->status != 200 && r->status != 404)) {
                std::printf("  (%s on %s: status %u)\n", shape.name, path.c_str(),
                            r ? r->status : 0);
            }
            return held;
        };
        const double size = static_cast<double>(record_body.size());
        const int64_t record = exchange_held("/api/prompt/claim", record_body);
        const int64_t proxy = exchange_held("/", proxy_body);
        if (record_body.size() > loopback::kBodyLimit || proxy_body.size() > loopback::kBodyLimit) {
            std::printf("  (%s: body over the limit)\n", shape.name);
        }
        const int64_t tree = peak_during([&] { support::json::parse(record_body); });
        const int64_t nl = peak_during([&] { auto j = nlohmann::json::parse(record_body); });
        std::printf("  %-24s %11.1fx %11.1fx %13.1fx %13.1fx\n", shape.name, record / size,
                    proxy / static_cast<double>(proxy_body.size()), tree / size, nl / size);
    }
    std::printf(
        "  * the readers these routes used before: the value tree (records, the proxy's "
        "check) and nlohmann (the proxy's copy)\n");
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the server processes' lines
    const std::string what = argc > 1 ? argv[1] : "all";
    if (what == "serve") {
        return serve(argc, argv);
    }
    set_soft_fd_limit(RLIM_INFINITY);
    if (what == "all" || what == "throughput") {
        throughput(what == "throughput" && argc > 2 ? argv[2] : "");
    }
    if (what == "all" || what == "mod") {
        mod_pattern();
    }
    if (what == "all" || what == "flood") {
        flood();
    }
    if (what == "all" || what == "dribblers") {
        dribblers(what == "dribblers" && argc > 2 ? argv[2] : "/proc/self/exe");
    }
    if (what == "all" || what == "bodies") {
        bodies(what == "bodies" && argc > 2 ? argv[2] : "qwisp");
    }
    if (what == "all" || what == "hanging") {
        hanging();
    }
    if (what == "all" || what == "memory") {
        // Each figure in a fresh process: earlier runs leave caches and pools behind.
        if (what == "all") {
            std::fflush(stdout);
            pid_t pid = 0;
            char* args[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("memory"),
                            nullptr};
            if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) == 0) {
                waitpid(pid, nullptr, 0);
            }
        } else {
            memory();
        }
    }
    return 0;
}
