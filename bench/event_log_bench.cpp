// Writes the event lines of many wishes to prompts.jsonl in a temporary data folder and prints
// the CPU time the writing thread spends per line, against the goal of 25 us per line.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "event_log/event_log.h"
#include "settings/settings.h"

namespace {

constexpr int kWishes = 4000;
constexpr int kRounds = 5;
constexpr double kGoalMicros = 25.0;

// Only time the calling thread spends running counts, not waiting or the work of other threads.
// The absolute value means nothing, so callers subtract two readings.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One wish's lines as the program writes them: submitted, five stage changes, the outcome.
int write_wish(int n) {
    // Adding n to a twelve-digit base keeps the last group at twelve digits, so ids all have the
    // same length: n = 42 ends in 100000000042.
    const std::string id = "3f1c2a9e-0000-4000-8000-" + std::to_string(100000000000 + n);
    const std::string prompt = "spawn a red sports car next to the big tree please";
    event_log::log_submitted(id, "desktop", prompt, id);
    for (const char* stage : {"stage_queued", "stage_waiting_for_game", "stage_understanding",
                              "stage_planning", "stage_running"}) {
        (void)event_log::append_event(event_log::build_event(
            id, "desktop", prompt, stage, std::nullopt, std::string("Working on your wish"), id,
            std::nullopt, std::nullopt));
    }
    (void)event_log::append_event(event_log::build_event(
        id, "desktop", prompt, "success", true, std::string("Done! The car is there."), id,
        std::nullopt, std::string("spawn('car', {color: 'red'})")));
    // A fixed count, 1 + 5 + 1, to be kept in step with the calls above and with the 7 in main's
    // printed total.
    return 7;
}

}  // namespace

int main() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/qwisp-event-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir(pattern);
    // Both variables are set before the first call into settings or event_log, so whatever reads
    // them there finds the temporary values.
    setenv("DRAVEX_QWISP_APP_DATA_DIR", (dir / "data").c_str(), 1);
    setenv("DRAVEX_QWISP_TEST_KEYRING", "memory", 1);
    (void)settings::save_device_name("Bench PC");

    std::vector<double> per_line;
    for (int round = 0; round < kRounds; ++round) {
        int lines = 0;
        const double start = thread_cpu_seconds();
        for (int n = 0; n < kWishes; ++n) {
            // Numbers run on across rounds, 0 to 19999, so no wish id repeats.
            lines += write_wish(round * kWishes + n);
        }
        // A round is 4000 * 7 = 28000 lines, so 0.7 s of CPU comes out as 25 us per line.
        per_line.push_back((thread_cpu_seconds() - start) * 1e6 / lines);
    }
    std::sort(per_line.begin(), per_line.end());
    // With five rounds this is index 2, the true middle; an even kRounds would pick the upper of
    // the two middle values.
    const double median = per_line[per_line.size() / 2];
    std::printf("event lines:        %d rounds of %d\n", kRounds, kWishes * 7);
    std::printf("CPU per line (us):  min %.1f / median %.1f / max %.1f\n", per_line.front(), median,
                per_line.back());
    // Below 1 the goal is met: a median of 20 us prints 0.80.
    std::printf("median / goal:      %.2f (goal %.0f us per line)\n", median / kGoalMicros,
                kGoalMicros);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
