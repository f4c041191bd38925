#pragma once
// A stand-in for the in-game mod: plain blocking HTTP/1.1 to the program's loopback API, one
// connection per request, JSON bodies. It speaks only what the real mod sends, so a test that
// uses it checks the program from the outside.
//
//   testsupport::ModClient mod;
//   ASSERT_TRUE(mod.wait_until_serving(20s));
//   mod.heartbeat(true, true, "0.5.1");
//   auto queued = mod.submit("spawn a ramp");
//   auto next = mod.pending();  // body is the wish, or "null"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
    int status = 0;  // 0: no reply (refused, closed early or timed out)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // any letter case
    // The body as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
};

class ModClient {
  public:
    explicit ModClient(uint16_t port = 8765,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // One request with `Host: 127.0.0.1:<port>`; a body goes with the given Content-Type.
    HttpReply request(std::string_view method, std::string_view path,
                      std::optional<std::string> body = std::nullopt,
                      std::string_view content_type = "application/json") const;
    HttpReply get(std::string_view path) const { return request("GET", path); }
    HttpReply post(std::string_view path, const nlohmann::json& body) const {
        return request("POST", path, body.dump());
    }

    // True once GET /health answers 200.
    bool wait_until_serving(std::chrono::milliseconds timeout) const;

    HttpReply heartbeat(bool level_loaded, bool vehicle_present,
                        std::optional<std::string> mod_version = "0.5.1") const;
    HttpReply submit(std::string_view prompt,
                     std::optional<std::string> source = std::nullopt) const;
    HttpReply pending() const { return get("/api/prompt/pending"); }
    HttpReply claim(std::string_view id) const;
    HttpReply progress(const nlohmann::json& update) const {
        return post("/api/prompt/progress", update);
    }
    HttpReply active_progress() const { return get("/api/prompt/progress/active"); }
    HttpReply outcome(const nlohmann::json& body) const {
        return post("/api/prompt/outcome", body);
    }
    // The chat-completions call that the proxy relays.
    HttpReply chat(const nlohmann::json& body) const { return post("/", body); }
    HttpReply voice_state() const { return get("/api/voice/state"); }
    HttpReply voice_start(bool bar_open) const;
    HttpReply voice_stop() const;
    HttpReply voice_result() const { return get("/api/voice/result"); }

  private:
    uint16_t port_;
    std::chrono::milliseconds timeout_;
};

// Holds the game's talk key until the program listens and its microphone has handed it samples,
// then lets go, and waits while it thinks; the voice state it ends in. The test microphone
// (tests/fixtures/alsa/asound.conf) writes every frame the program reads to the file named by
// QWISP_TEST_MIC_TAP, which the program is started with and which is passed here: a quarter of a
// second there is the sign that samples arrived. One press only: a program whose press does not record fails
// here. An empty object when the start was refused, no sample came, or the program never
// finished in time.
nlohmann::json speak_from_game(const ModClient& mod, bool bar_open,
                               const std::filesystem::path& microphone_tap,
                               std::chrono::milliseconds timeout);

// Keeps the game looking ready, as the mod does while a level runs: a heartbeat every
// `every` until destroyed.
class HeartbeatLoop {
  public:
    explicit HeartbeatLoop(const ModClient& mod,
                           std::chrono::milliseconds every = std::chrono::seconds(2));
    ~HeartbeatLoop();
    HeartbeatLoop(const HeartbeatLoop&) = delete;
    HeartbeatLoop& operator=(const HeartbeatLoop&) = delete;
    int sent_ok() const { return ok_; }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::atomic<int> ok_{0};
    std::thread thread_;
};

}  // namespace testsupport
