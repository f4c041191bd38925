#pragma once
// Whether the game can take a wish: the mod's last contact, its heartbeats and the game's process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_probe.h"
#include "support/clock.h"
#include "support/poisonable_mutex.h"

namespace game_ready {

using Duration = support::SteadyTime::duration;

// The instant of the in-game mod's last contact.
class BridgePoll {
  public:
    explicit BridgePoll(const support::Clock& clock = support::system_clock()) : clock_(clock) {}
    void note();
    // now minus the last contact, zero when now is earlier; none before the first contact.
    std::optional<Duration> age(support::SteadyTime now);

    void poison_for_test() { last_.poison(); }

  private:
    const support::Clock& clock_;
    support::PoisonableMutex<std::optional<support::SteadyTime>> last_;
};

BridgePoll& bridge_poll_instance();
void note_bridge_poll();
std::optional<Duration> bridge_poll_age(support::SteadyTime now);

struct HeartbeatBody {
    bool level_loaded = false;
    bool player_vehicle_present = false;
    std::optional<std::string> mod_version{};
};

enum class ReadyPhase { GameNotRunning, BridgeDisconnected, InMenu, Ready };

std::string_view phase_name(ReadyPhase phase);   // "game_not_running" ...
std::string_view phase_label(ReadyPhase phase);  // the text shown on the page

struct GameReadyStatus {
    ReadyPhase phase = ReadyPhase::GameNotRunning;
    std::string label;
    bool prompt_enabled = false;
    bool heartbeat_ever = false;
    bool heartbeat_fresh = false;
    std::optional<uint64_t> heartbeat_age_secs;
    bool bridge_poll_ever = false;
    bool bridge_poll_fresh = false;
    std::optional<uint64_t> bridge_poll_age_secs;
};

// JSON text with the members in declared order.
std::string to_json_text(const GameReadyStatus& status);

// The game-process checks with their caches (the process list for under 1 s, the start time for
// under 30 s).
class ProcessChecks {
  public:
    ProcessChecks(const support::Clock& clock, platform::ProcessProbe& probe)
        : clock_(clock), probe_(probe) {}
    bool game_process_running();
    // Milliseconds since 1970 UTC.
    std::optional<uint64_t> game_start_time_ms();

    void poison_for_test() {
        running_cache_.poison();
        start_cache_.poison();
    }

  private:
    struct Cached {
        support::SteadyTime at;
        bool running = false;
    };
    struct CachedStart {
        support::SteadyTime at;
        std::optional<uint64_t> ms;
    };
    const support::Clock& clock_;
    platform::ProcessProbe& probe_;
    support::PoisonableMutex<std::optional<Cached>> running_cache_;
    support::PoisonableMutex<std::optional<CachedStart>> start_cache_;
};

// Heartbeats and readiness.
class GameReady {
  public:
    // wish_active: whether the queue has an active wish; after_heartbeat: the restart-notice check.
    GameReady(const support::Clock& clock, BridgePoll& bridge, ProcessChecks& processes,
              std::function<bool()> wish_active, std::function<void()> after_heartbeat);

    void record_heartbeat(const HeartbeatBody& body);
    std::optional<std::string> last_mod_version();
    bool game_process_running() { return processes_.game_process_running(); }
    std::optional<uint64_t> game_start_time_ms() { return processes_.game_start_time_ms(); }
    GameReadyStatus evaluate_readiness();

    void poison_for_test() { heartbeat_.poison(); }

  private:
    struct HeartbeatSample {
        support::SteadyTime received_at;
        std::optional<std::string> mod_version;
        bool level_loaded = false;
        bool player_vehicle_present = false;
    };
    struct HeartbeatState {
        std::optional<std::string> last_mod_version;
        std::optional<HeartbeatSample> last;
    };

    const support::Clock& clock_;
    BridgePoll& bridge_;
    ProcessChecks& processes_;
    std::function<bool()> wish_active_;
    std::function<void()> after_heartbeat_;
    std::atomic<bool> first_heartbeat_seen_{false};
    support::PoisonableMutex<HeartbeatState> heartbeat_;
};

// The program's instances.
ProcessChecks& process_checks_instance();
GameReady& instance();
// The hooks instance() runs; empty ones answer "no wish" and do nothing. The queue and the mod
// deployment sit above this module, so the program's wiring sets them.
void set_instance_hooks(std::function<bool()> wish_active, std::function<void()> after_heartbeat);

void record_heartbeat(const HeartbeatBody& body);
std::optional<std::string> last_mod_version();
bool game_process_running();
std::optional<uint64_t> game_start_time_ms();
GameReadyStatus evaluate_readiness();

}  // namespace game_ready
