// Poll latency of the loopback server while 16 proxied chat-completions calls hang upstream,
// against the same polls with nothing hanging.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/support/loopback_harness.h"

using namespace std::chrono;
using loopbacktest::Connection;
using loopbacktest::FakeUpstream;
using loopbacktest::request_bytes;

namespace {

const char* const kAsk = R"({"messages":[{"role":"user","content":"## User Request\nred car"}]})";

std::vector<double> poll_latencies(uint16_t port, int count) {
    std::vector<double> micros;
    Connection c(port);
    const std::string poll = request_bytes("GET", "/api/prompt/pending");
    const std::string beat = request_bytes(
        "POST", "/api/game/heartbeat", R"({"level_loaded":true,"player_vehicle_present":true})");
    for (int i = 0; i < count; ++i) {
        auto start = steady_clock::now();
        c.send(i % 2 == 0 ? poll : beat);
        if (!c.read()) {
            std::fprintf(stderr, "no reply\n");
            break;
        }
        micros.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    return micros;
}

double pct(const std::vector<double>& v, double p) {
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void print(const char* label, const std::vector<double>& v) {
    std::printf("%-22s p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", label, pct(v, 0.5),
                pct(v, 0.99), v.empty() ? 0 : v.back());
}

}  // namespace

int main() {
    auto upstream = std::make_unique<FakeUpstream>();
    upstream->script(FakeUpstream::Mode::HangBeforeReply);
    loopbacktest::World w(seconds(120), upstream->url());
    w.set_key("bench-key");
    const int kPolls = 2000;

    auto idle = poll_latencies(w.port(), kPolls);

    std::vector<std::unique_ptr<Connection>> hanging;
    for (int i = 0; i < 16; ++i) {
        hanging.push_back(std::make_unique<Connection>(w.port()));
        hanging.back()->send(request_bytes("POST", "/", std::string(kAsk)));
    }
    for (int spin = 0; spin < 500 && upstream->request_count() < 16; ++spin) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::printf("proxied calls hanging upstream: %zu\n", upstream->request_count());
    auto loaded = poll_latencies(w.port(), kPolls);

    print("polls, nothing hanging", idle);
    print("polls, 16 hanging", loaded);
    std::printf("p99 ratio (hanging / idle): %.2f\n", pct(loaded, 0.99) / pct(idle, 0.99));

    upstream.reset();
    for (auto& c : hanging) {
        c->read();
    }
    return 0;
}
