// Placeholder bodies so that callers link while the module is written.
#include "game_ready.h"

#include "mod_deploy/restart_flag.h"
#include "prompt_queue.h"

namespace game_ready {
void BridgePoll::note() {}
// With no age to report, a caller has to take its branch for a mod that has made no contact yet.
std::optional<Duration> BridgePoll::age(support::SteadyTime) {
    return std::nullopt;
}
// Built on the first call and shared from then on, so note_bridge_poll and bridge_poll_age work on
// the same object.
BridgePoll& bridge_poll_instance() {
    static BridgePoll b;
    return b;
}
void note_bridge_poll() {
    bridge_poll_instance().note();
}
std::optional<Duration> bridge_poll_age(support::SteadyTime now) {
    return bridge_poll_instance().age(now);
}
// The view points at a string literal, so a caller may keep it for as long as the program runs.
std::string_view phase_name(ReadyPhase) {
    return "game_not_running";
}
std::string_view phase_label(ReadyPhase) {
    return "Game not running";
}
std::string to_json_text(const GameReadyStatus&) {
    return "{}";
}
bool ProcessChecks::game_process_running() {
    return false;
}
std::optional<uint64_t> ProcessChecks::game_start_time_ms() {
    return std::nullopt;
}
// The clock, bridge and process checks are held by reference and must outlive this object; the two
// callbacks are moved in and owned.
GameReady::GameReady(const support::Clock& clock, BridgePoll& bridge, ProcessChecks& processes,
                     std::function<bool()> wish_active, std::function<void()> after_heartbeat)
    : clock_(clock),
      bridge_(bridge),
      processes_(processes),
      wish_active_(std::move(wish_active)),
      after_heartbeat_(std::move(after_heartbeat)) {}
void GameReady::record_heartbeat(const HeartbeatBody&) {}
std::optional<std::string> GameReady::last_mod_version() {
    return std::nullopt;
}
GameReadyStatus GameReady::evaluate_readiness() {
    return {};
}
ProcessChecks& process_checks_instance() {
    static ProcessChecks c(support::system_clock(), platform::system_process_probe());
    return c;
}
// The arguments are evaluated before the constructor runs, so the bridge and the process checks
// exist first and, as statics go in reverse order, are destroyed after this object. Neither lambda
// captures anything; each looks up its module's current state when called.
GameReady& instance() {
    static GameReady g(
        support::system_clock(), bridge_poll_instance(), process_checks_instance(),
        [] { return prompt_queue::active_prompt_id().has_value(); },
        [] { mod_deploy::restart_notice_due(); });
    return g;
}
void record_heartbeat(const HeartbeatBody& body) {
    instance().record_heartbeat(body);
}
std::optional<std::string> last_mod_version() {
    return instance().last_mod_version();
}
bool game_process_running() {
    return instance().game_process_running();
}
std::optional<uint64_t> game_start_time_ms() {
    return instance().game_start_time_ms();
}
GameReadyStatus evaluate_readiness() {
    return instance().evaluate_readiness();
}
}  // namespace game_ready
