// The first press of a run (the model loaded, then a 3 s recording transcribed) in a process of
// its own, with the speech threads waiting as OpenMP does by default (spinning a while) and as
// the program now sets for itself (passively), on idle cores and on cores kept busy by other
// work. Wall time and the processor time of the whole process are printed.
//
//     bench_voice_first_press_bench [rounds]
#include <spawn.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/library_environment.h"
#include "speech_fixture.h"
#include "spread.h"
#include "voice/model.h"
#include "voice/pipeline.h"
#include "voice/ptt.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::kClipSeconds;
using bench::kDeviceRate;
constexpr const char* kChild = "--first-press";

// The child: one first press, as the program makes it.
int first_press(char** argv) {
    if (std::getenv("QWISP_BENCH_AS_PROGRAM") != nullptr) {
        platform::settle_library_environment(argv);  // as main does
    }
    voice::ptt::PushToTalk ptt(bench::press_services());
    bench::PressOutcome app;
    voice::ptt::RecordingJob job;
    job.app = &app;
    job.samples.assign(kDeviceRate * kClipSeconds, 0.0f);
    job.sample_rate = kDeviceRate;
    ptt.process_recording(std::move(job));
    app.wait_for_transcript();
    return 0;
}

struct Run {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// Runs the child with OMP_WAIT_POLICY removed from the environment.
Run run_child(const char* self, bool as_program) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "OMP_WAIT_POLICY=", 16) != 0 &&
            std::strncmp(*e, "QWISP_BENCH_AS_PROGRAM=", 23) != 0) {
            env.emplace_back(*e);
        }
    }
    if (as_program) {
        env.emplace_back("QWISP_BENCH_AS_PROGRAM=1");
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string child_flag = kChild;
    char* args[] = {const_cast<char*>(self), child_flag.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, envp.data()) != 0) {
        std::fprintf(stderr, "could not start the child\n");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the child failed\n");
        std::exit(1);
    }
    Run r;
    r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    r.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    return r;
}

// Threads that keep every core busy while they live, as other programs on a busy machine do.
class BusyCores {
  public:
    explicit BusyCores(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    x = x + 1;
                }
            });
        }
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kChild) == 0) {
        return first_press(argv);
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const bench::SpeechModel made = bench::make_speech_model("qwisp-first-press-bench");
    const fs::path& dir = made.dir;
    // The digest check is recorded once, so that every child's press costs the same.
    if (!voice::model::open_checked(made.file, made.sha256).ok()) {
        std::fprintf(stderr, "the model did not check out\n");
        return 1;
    }

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    struct Series {
        const char* name;
        bool as_program;
        bool busy;
        std::vector<double> wall, cpu;
    } series[] = {
        {"OpenMP's default wait, idle cores", false, false, {}, {}},
        {"as the program starts now, idle cores", true, false, {}, {}},
        {"OpenMP's default wait, busy cores", false, true, {}, {}},
        {"as the program starts now, busy cores", true, true, {}, {}},
    };
    // Interleaved, so that a busy moment of the machine falls on all of them alike.
    for (int r = 0; r < rounds; ++r) {
        for (auto& s : series) {
            std::optional<BusyCores> busy;
            if (s.busy) {
                busy.emplace(cores);
            }
            const Run one = run_child(argv[0], s.as_program);
            s.wall.push_back(one.wall_ms);
            s.cpu.push_back(one.cpu_ms);
        }
    }
    fs::remove_all(dir);

    std::printf(
        "\nfirst press (model load + 3 s recording), %u speech threads, %u cores, %d "
        "rounds; min / median / max:\n",
        voice::pipeline::speech_threads(), cores, rounds);
    for (const auto& s : series) {
        const auto wall = bench::spread(s.wall);
        const auto cpu = bench::spread(s.cpu);
        std::printf("  %-40s wall %7.0f / %7.0f / %7.0f ms   cpu %7.0f / %7.0f / %7.0f ms\n",
                    s.name, wall.min, wall.median, wall.max, cpu.min, cpu.median, cpu.max);
    }
    return 0;
}
