#pragma once
// The benchmarks' load: keep-alive connections, one request in flight on each, the next sent as
// soon as the last reply is whole; replies counted against the server side's CPU time.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/loopback_harness.h"

namespace bench {

struct Rate {
    double per_second = 0;      // requests per wall-clock second
    double per_cpu_second = 0;  // requests per second of the server's CPU time
};

struct KeepaliveLoad {
    uint16_t port = 8765;
    std::string request;  // every reply to it must be the same size
    int connections = 64;
    std::function<void()> pin_client;  // run first on each client thread
    std::function<double()> server_cpu_seconds;
    std::chrono::milliseconds warm_up{500};
    std::chrono::milliseconds measured{3000};
};

// None when the server gives no whole reply to a first request.
inline std::optional<Rate> keepalive_rate(const KeepaliveLoad& load) {
    using namespace std::chrono;
    // Every reply is the same: its size tells where one ends.
    size_t reply_size = 0;
    {
        const int fd = loopbacktest::connect_to(load.port);
        loopbacktest::send_all(fd, load.request);
        std::string got;
        while (reply_size == 0) {
            auto chunk = loopbacktest::read_some(fd, seconds(5));
            if (!chunk || chunk->empty()) {
                break;
            }
            got += *chunk;
            const size_t end = got.find("\r\n\r\n");
            const size_t at = got.find("Content-Length: ");
            if (end != std::string::npos && at != std::string::npos) {
                const size_t length = std::stoul(got.substr(at + 16));
                if (got.size() >= end + 4 + length) {
                    reply_size = end + 4 + length;
                }
            }
        }
        ::close(fd);
        if (reply_size == 0) {
            return std::nullopt;
        }
    }
    const int threads = std::min(load.connections, 3);
    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            if (load.pin_client) {
                load.pin_client();
            }
            int ep = epoll_create1(EPOLL_CLOEXEC);
            std::vector<int> fds;
            std::vector<size_t> got;
            for (int i = t; i < load.connections; i += threads) {
                int fd = loopbacktest::connect_to(load.port);
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = static_cast<uint32_t>(fds.size());
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                fds.push_back(fd);
                got.push_back(0);
                loopbacktest::send_all(fd, load.request);
            }
            uint64_t local = 0;
            char buf[65536];
            epoll_event events[64];
            while (!stop.load(std::memory_order_relaxed)) {
                int n = epoll_wait(ep, events, 64, 100);
                for (int e = 0; e < n; ++e) {
                    const uint32_t k = events[e].data.u32;
                    ssize_t r = ::recv(fds[k], buf, sizeof buf, 0);
                    if (r <= 0) {
                        continue;
                    }
                    got[k] += static_cast<size_t>(r);
                    while (got[k] >= reply_size) {
                        got[k] -= reply_size;
                        if (measuring.load(std::memory_order_relaxed)) {
                            ++local;
                        }
                        loopbacktest::send_all(fds[k], load.request);
                    }
                }
            }
            done += local;
            for (int fd : fds) {
                ::close(fd);
            }
            ::close(ep);
        });
    }
    std::this_thread::sleep_for(load.warm_up);
    measuring = true;
    const double cpu_start = load.server_cpu_seconds();
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(load.measured);
    measuring = false;
    const double secs = duration<double>(steady_clock::now() - start).count();
    const double cpu = load.server_cpu_seconds() - cpu_start;
    stop = true;
    for (auto& w : workers) {
        w.join();
    }
    const double n = static_cast<double>(done.load());
    return Rate{n / secs, cpu > 0 ? n / cpu : 0};
}

}  // namespace bench
