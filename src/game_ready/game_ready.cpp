/*
 * Decides whether the game can take a prompt by combining the mod's last contact, its latest
 * heartbeat and a check of the game's process. A heartbeat is stored as a contact and as a sample;
 * evaluate_readiness later reads both, adds the process check and settles on one phase, from which
 * the label and the prompt flag follow. Probe results are cached, as a status may be asked for
 * often. Shared state sits behind locks that can yield nothing, in which case a reader carries on
 * as if nothing were stored and a writer drops its update. The free functions forward to single
 * instances built on first use.
 */
#include "game_ready/game_ready.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/environment.h"
#include "support/app_log.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace game_ready {

namespace {

using std::chrono::seconds;

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// The variable can only force a yes: "1" or "TRUE" does, while "0" or other text leaves the
// decision to the real process check.
bool test_says_running() {
    auto v = platform::env_text("DRAVEX_QWISP_TEST_PROCESS_RUNNING");
    return v && (*v == "1" || support::ascii_lower(*v) == "true");
}

// Takes a plain decimal number filling the whole string, with one optional plus sign that
// from_chars would refuse. "+42" gives 42; "", "+", "-1" and anything above the 64-bit range give
// none.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports success on "12x" after reading 12, so the end pointer must also reach the
    // end of the text.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<uint64_t> test_start_ms() {
    auto v = platform::env_text("DRAVEX_QWISP_TEST_PROCESS_START_MS");
    return v ? parse_u64(*v) : std::nullopt;
}

// The conditions must all hold on one line, so a name on one line and ".exe" on another don't
// count as the game. Each line is lowercased first, which makes the match ignore case.
bool list_shows_game(const std::string& output) {
    std::string_view text = output;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string line = support::ascii_lower(std::string(text.substr(0, end)));
        if (contains(line, "dravex.trek") && contains(line, ".exe") &&
            !contains(line, "not responding")) {
            return true;
        }
        // The last line may lack a newline. Adding 1 to npos would wrap to 0 and scan the same
        // text for ever, so the text is emptied instead.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return false;
}

// Reads a positive decimal number and drops its fraction: "1500.9" gives 1500. Text left over
// after the number, zero and negative values give none.
std::optional<uint64_t> parse_start_ms(const std::string& output) {
    std::string_view s = support::trim_view(output);
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') {
            return std::nullopt;
        }
    }
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars accepts "inf" and "nan", and a NaN would slip past the comparison with zero,
    // hence the explicit finite test before the cast.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value) ||
        value <= 0) {
        return std::nullopt;
    }
    // The bound is 2^64, the first double too large for the result type. Casting it or anything
    // above is undefined, so such values become the maximum.
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

// Truncates, so 8.9 s becomes 8. The duration must not be negative, as the cast would turn it into
// a huge number; callers clamp their ages at zero first.
uint64_t whole_seconds(Duration d) {
    return static_cast<uint64_t>(std::chrono::duration_cast<seconds>(d).count());
}

// Both tables are indexed by the numeric value of ReadyPhase, so their entries must stay in the
// enum's order and grow with it.
const char* kPhaseNames[] = {"game_not_running", "bridge_disconnected", "in_menu", "ready"};
const char* kPhaseLabels[] = {
    "Game not running",
    "Dravex isn't connected to the app. Restart Dravex, then check the Mods menu that Qwisp is "
    "enabled",
    "In menu \u2014 load a level",
    "Ready",
};

}  // namespace

void BridgePoll::note() {
    const auto now = clock_.steady_now();
    if (auto last = last_.lock()) {
        **last = now;
    }
}

std::optional<Duration> BridgePoll::age(support::SteadyTime now) {
    std::optional<support::SteadyTime> last;
    if (auto g = last_.lock()) {
        last = **g;
    }
    if (!last) {
        return std::nullopt;
    }
    // Another thread may note a contact after the caller read its clock; the clamp keeps that from
    // giving a negative age.
    return now < *last ? Duration::zero() : now - *last;
}

BridgePoll& bridge_poll_instance() {
    static BridgePoll bridge;
    return bridge;
}

void note_bridge_poll() {
    bridge_poll_instance().note();
}

std::optional<Duration> bridge_poll_age(support::SteadyTime now) {
    return bridge_poll_instance().age(now);
}

std::string_view phase_name(ReadyPhase phase) {
    return kPhaseNames[static_cast<int>(phase)];
}
std::string_view phase_label(ReadyPhase phase) {
    return kPhaseLabels[static_cast<int>(phase)];
}

std::string to_json_text(const GameReadyStatus& s) {
    auto boolean = [](bool b) { return b ? std::string("true") : std::string("false"); };
    // An absent age is written as a bare null, which keeps it distinct from an age of 0.
    auto secs = [](const std::optional<uint64_t>& v) {
        return v ? std::to_string(*v) : std::string("null");
    };
    std::string out = "{\"phase\":" + support::json::quote(phase_name(s.phase));
    out += ",\"label\":" + support::json::quote(s.label);
    out += ",\"prompt_enabled\":" + boolean(s.prompt_enabled);
    out += ",\"heartbeat_ever\":" + boolean(s.heartbeat_ever);
    out += ",\"heartbeat_fresh\":" + boolean(s.heartbeat_fresh);
    out += ",\"heartbeat_age_secs\":" + secs(s.heartbeat_age_secs);
    out += ",\"bridge_poll_ever\":" + boolean(s.bridge_poll_ever);
    out += ",\"bridge_poll_fresh\":" + boolean(s.bridge_poll_fresh);
    out += ",\"bridge_poll_age_secs\":" + secs(s.bridge_poll_age_secs);
    out += "}";
    return out;
}

// The lock is released while the probe runs, so a slow process list doesn't block other callers;
// two threads may then both probe, and the later store wins. A failed probe counts as not running
// and is cached like any other answer.
bool ProcessChecks::game_process_running() {
    if (test_says_running()) {
        return true;
    }
    // Read before the probe, so the cached answer ages from the start of the check: a list that
    // took 0.4 s serves for about 0.6 s more.
    const auto now = clock_.steady_now();
    if (auto cache = running_cache_.lock()) {
        if (**cache && now - (**cache)->at < seconds(1)) {
            return (**cache)->running;
        }
    }
    auto output = probe_.process_list();
    const bool running = output && list_shows_game(support::utf8_lossy(*output));
    if (auto cache = running_cache_.lock()) {
        **cache = Cached{now, running};
    }
    return running;
}

// The test value wins even when no game runs. Otherwise the running check comes before the start
// cache, so a remembered time isn't returned for a game found stopped.
std::optional<uint64_t> ProcessChecks::game_start_time_ms() {
    if (auto ms = test_start_ms()) {
        return ms;
    }
    if (!game_process_running()) {
        // Forgetting the time here makes a game launched again within 30 s get a new probe rather
        // than the previous run's start.
        if (auto cache = start_cache_.lock()) {
            **cache = std::nullopt;
        }
        return std::nullopt;
    }
    if (auto cache = start_cache_.lock()) {
        if (**cache && clock_.steady_now() - (**cache)->at < seconds(30)) {
            return (**cache)->ms;
        }
    }
    auto output = probe_.game_start_time();
    std::optional<uint64_t> ms;
    if (output) {
        ms = parse_start_ms(support::utf8_lossy(*output));
    }
    // Stamped after the probe, so its duration doesn't use up the 30 s. A probe that failed or
    // gave unreadable text is stored as none and isn't repeated until the entry expires.
    const auto stored_at = clock_.steady_now();
    if (auto cache = start_cache_.lock()) {
        **cache = CachedStart{stored_at, ms};
    }
    return ms;
}

GameReady::GameReady(const support::Clock& clock, BridgePoll& bridge, ProcessChecks& processes,
                     std::function<bool()> wish_active, std::function<void()> after_heartbeat)
    : clock_(clock),
      bridge_(bridge),
      processes_(processes),
      wish_active_(std::move(wish_active)),
      after_heartbeat_(std::move(after_heartbeat)) {}

void GameReady::record_heartbeat(const HeartbeatBody& body) {
    // A heartbeat also counts as a contact, so it refreshes the bridge's age even if the sample
    // below can't be stored.
    bridge_.note();
    // exchange returns the previous value, so of several threads bringing the first heartbeat
    // exactly one logs the line.
    if (!first_heartbeat_seen_.exchange(true)) {
        support::log_info("app_lib::game_ready",
                          "In-game bridge connected (first heartbeat received)");
    }
    const auto now = clock_.steady_now();
    if (auto hb = heartbeat_.lock()) {
        (*hb)->last =
            HeartbeatSample{now, body.mod_version, body.level_loaded, body.player_vehicle_present};
        // The sample above keeps the version as sent, but this copy changes only for a non-empty
        // one, so a heartbeat without a version doesn't erase what last_mod_version reports.
        if (body.mod_version && !body.mod_version->empty()) {
            (*hb)->last_mod_version = body.mod_version;
        }
    }
    // Runs after the heartbeat lock is released, so the callback may ask this object for its
    // version or readiness without deadlocking.
    if (after_heartbeat_) {
        after_heartbeat_();
    }
}

std::optional<std::string> GameReady::last_mod_version() {
    auto hb = heartbeat_.lock();
    return hb ? (*hb)->last_mod_version : std::nullopt;
}

GameReadyStatus GameReady::evaluate_readiness() {
    const bool running = processes_.game_process_running();
    // Read after the process check, which may have waited for a probe, so the ages below include
    // that time.
    const auto now = clock_.steady_now();
    const auto contact_age = bridge_.age(now);

    std::optional<Duration> heartbeat_age;
    bool level_loaded = false;
    bool vehicle_present = false;
    if (auto hb = heartbeat_.lock()) {
        if (const auto& last = (*hb)->last) {
            heartbeat_age = std::max(now - last->received_at, Duration::zero());
            level_loaded = last->level_loaded;
            vehicle_present = last->player_vehicle_present;
        }
    }

    // An active prompt stretches both limits to 135 s: a mod silent for 60 s with a level loaded
    // stays Ready if the game is alive, where without one it would be BridgeDisconnected.
    const bool active = wish_active_ && wish_active_();
    const Duration heartbeat_limit = active ? seconds(135) : seconds(8);
    const Duration contact_limit = active ? seconds(135) : seconds(10);
    const bool recent = contact_age && *contact_age <= seconds(2);
    const bool contact_fresh = contact_age && *contact_age <= contact_limit;
    const bool heartbeat_fresh = heartbeat_age && *heartbeat_age <= heartbeat_limit;
    // A contact within the last 2 s is proof enough of a live game, even if the process list
    // doesn't show it.
    const bool alive = running || recent;

    ReadyPhase phase;
    if (!heartbeat_age) {
        // With no heartbeat yet, the contact alone decides: a live game is InMenu while the
        // contact is fresh, else BridgeDisconnected.
        phase = !alive          ? ReadyPhase::GameNotRunning
                : contact_fresh ? ReadyPhase::InMenu
                                : ReadyPhase::BridgeDisconnected;
    } else if (!alive) {
        phase = ReadyPhase::GameNotRunning;
    } else if (whole_seconds(*heartbeat_age) > whole_seconds(heartbeat_limit)) {
        phase = ReadyPhase::BridgeDisconnected;
    } else if (!heartbeat_fresh) {
        // Covers the part-second past the limit, since the branch above compares whole seconds.
        // With a limit of 8 s, 8.0 is still fresh, 8.4 lands here and 9.0 is disconnected.
        phase = ReadyPhase::InMenu;
    } else if (level_loaded && vehicle_present) {
        phase = ReadyPhase::Ready;
    } else {
        phase = ReadyPhase::InMenu;
    }

    GameReadyStatus status;
    status.phase = phase;
    status.label = std::string(phase_label(phase));
    status.prompt_enabled = phase == ReadyPhase::Ready;
    status.heartbeat_ever = heartbeat_age.has_value();
    status.heartbeat_fresh = heartbeat_fresh;
    if (heartbeat_age) {
        status.heartbeat_age_secs = whole_seconds(*heartbeat_age);
    }
    status.bridge_poll_ever = contact_age.has_value();
    // A contact 5 s old is within its limit, yet it isn't reported as fresh once the process is
    // gone; its age is still given.
    status.bridge_poll_fresh = contact_fresh && phase != ReadyPhase::GameNotRunning;
    if (contact_age) {
        status.bridge_poll_age_secs = whole_seconds(*contact_age);
    }
    return status;
}

ProcessChecks& process_checks_instance() {
    static ProcessChecks checks(support::system_clock(), platform::system_process_probe());
    return checks;
}

namespace {
// The mutex guards both callbacks, which set_instance_hooks writes and the lambdas in instance()
// read.
struct InstanceHooks {
    std::mutex m;
    std::function<bool()> wish_active;
    std::function<void()> after_heartbeat;
};
// Never destroyed: other threads may still use it while the process exits.
InstanceHooks& instance_hooks() {
    static auto* hooks = new InstanceHooks();
    return *hooks;
}
}  // namespace

GameReady& instance() {
    static GameReady game(
        support::system_clock(), bridge_poll_instance(), process_checks_instance(),
        [] {
            std::function<bool()> wish_active;
            {
                // The callback is copied under the lock and called after it, so a slow one doesn't
                // block others and it may itself replace the hooks. Looking it up on each call
                // lets the hooks be set before or after the instance is built.
                const std::lock_guard<std::mutex> lock(instance_hooks().m);
                wish_active = instance_hooks().wish_active;
            }
            return wish_active && wish_active();
        },
        [] {
            std::function<void()> after_heartbeat;
            {
                const std::lock_guard<std::mutex> lock(instance_hooks().m);
                after_heartbeat = instance_hooks().after_heartbeat;
            }
            if (after_heartbeat) {
                after_heartbeat();
            }
        });
    return game;
}

// Both callbacks change under one lock. A thread that already copied an old one may still run it
// after this returns, so whatever it captured must live on.
void set_instance_hooks(std::function<bool()> wish_active, std::function<void()> after_heartbeat) {
    const std::lock_guard<std::mutex> lock(instance_hooks().m);
    instance_hooks().wish_active = std::move(wish_active);
    instance_hooks().after_heartbeat = std::move(after_heartbeat);
}

void record_heartbeat(const HeartbeatBody& body) {
    instance().record_heartbeat(body);
}
std::optional<std::string> last_mod_version() {
    return instance().last_mod_version();
}
// Uses the same cache as evaluate_readiness, so calls to both within a second can be served by one
// process list.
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
