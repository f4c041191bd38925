// Release to transcript over the loopback API on one core: the real program with its window and
// page (the page shows "Processing speech…" and its spinner while the speech runs), everything of
// it pinned to one CPU, against whisper.cpp's own whisper_full in a process of its own pinned to
// that CPU, same build, model and samples. The rounds alternate the two; the rest of the machine
// is whatever load it has. For each press the CPU time of every thread of the program's processes
// is taken at the release and at the transcript, so whatever ran beside the speech on that core
// is named.
//
//   scripts/isolated.sh build/bench/bench_voice_window_bench [rounds=5] [program=build/qwisp ...]
//
// With more than one program (a build before a change, say), each round runs them in turn.
// The model has the base English model's dimensions (tests/tools/make_tiny_model.py --base-en).
// The test microphone (tests/fixtures/alsa/asound.conf) hands out silence faster than real time,
// so the talk key is held until the program has read a full recording (the 30 s cap) and the
// peer transcribes 30 s of silence. Port 8765 must be free (hence isolated.sh).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/mod_client.h"
#include "../tests/support/qwisp_process.h"
#include "../tests/support/temp_dir.h"
#include "process_tree.h"
#include "spread.h"
#include "voice/model.h"
#include "voice/pipeline.h"
#include "voice/ptt.h"

// Last: Xlib defines macros such as Status.
#include <X11/Xlib.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono;
using Clock = steady_clock;

namespace {

using bench::allowed_cpus;
using bench::pin_task;
using bench::pin_tree;
using bench::process_tree;
using bench::read_stat;
using bench::tasks;

constexpr int kRecordedSeconds = static_cast<int>(voice::ptt::kRecordingCap.count());
constexpr uint32_t kTapRate = 48000;  // what the test microphone's tap holds: S16 mono

double ms_since(Clock::time_point start) {
    return duration<double, std::milli>(Clock::now() - start).count();
}

// CPU seconds of every thread of the tree, keyed "process/thread:tid" ("program": the root
// process; "main": a process's first thread).
std::map<std::string, double> thread_cpu(pid_t root) {
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<std::string, double> out;
    for (pid_t pid : process_tree(root)) {
        std::string pname, rest;
        if (!read_stat("/proc/" + std::to_string(pid) + "/stat", pname, rest)) {
            continue;
        }
        for (pid_t tid : tasks(pid)) {
            std::string tname;
            unsigned long utime = 0, stime = 0;
            if (read_stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat",
                          tname, rest) &&
                std::sscanf(rest.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                            &utime, &stime) == 2) {
                out[(pid == root ? "program" : pname) + "/" + (tid == pid ? "main" : tname) + ":" +
                    std::to_string(tid)] = static_cast<double>(utime + stime) / hz;
            }
        }
    }
    return out;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- the peer: whisper.cpp alone, the model loaded as the program loads it ----

// Loads the model, then runs whisper_full on the recording once for every line read from
// standard input and answers with its wall and CPU milliseconds.
int run_peer(const char* model) {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    cparams.flash_attn = false;
    whisper_context* ctx = whisper_init_from_file_with_params(model, cparams);
    if (ctx == nullptr) {
        return 1;
    }
    const std::vector<float> device(static_cast<size_t>(kTapRate) * kRecordedSeconds, 0.0f);
    const std::vector<float> samples = *voice::pipeline::resample_to_16k(device, kTapRate);
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.language = "en";
    params.print_progress = false;
    params.n_threads = static_cast<int>(voice::pipeline::speech_threads());  // as the program
    std::printf("ready %d\n", params.n_threads);
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const double cpu_before = process_cpu_seconds();
        const auto start = Clock::now();
        const int rc = whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size()));
        std::printf("%d %.1f %.1f\n", rc, ms_since(start),
                    (process_cpu_seconds() - cpu_before) * 1000);
        std::fflush(stdout);
    }
    whisper_free(ctx);
    return 0;
}

struct Peer {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;
};

Peer start_peer(const fs::path& self, const fs::path& model) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        std::exit(1);
    }
    const std::string flag = "--peer";
    char* const argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(flag.c_str()),
                          const_cast<char*>(model.c_str()), nullptr};
    Peer p;
    p.pid = fork();
    if (p.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    p.to = fdopen(in[1], "w");
    p.from = fdopen(out[0], "r");
    return p;
}

// ---- the program's press, over the API as the game's mod makes it ----

struct Press {
    double ms = 0;
    std::string outcome;
    std::map<std::string, double> threads;  // CPU seconds during the press
};

Press press(const testsupport::ModClient& mod, pid_t app, const fs::path& tap) {
    auto phase = [&] {
        const nlohmann::json s = mod.voice_state().json();
        return s.is_object() ? s.value("phase", std::string()) : std::string();
    };
    std::error_code ec;
    fs::remove(tap, ec);
    if (mod.voice_start(true).json() != nlohmann::json({{"ok", true}})) {
        std::fprintf(stderr, "the start was refused\n");
        std::exit(1);
    }
    // Held until the microphone has handed over a full recording.
    const uintmax_t full = static_cast<uintmax_t>(kTapRate) * 2 * (kRecordedSeconds + 1);
    const auto deadline = Clock::now() + seconds(60);
    while (fs::file_size(tap, ec) < full || ec) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "the microphone handed over nothing\n");
            std::exit(1);
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    const auto before = thread_cpu(app);
    const auto start = Clock::now();
    if (mod.voice_stop().json() != nlohmann::json({{"ok", true}})) {
        std::fprintf(stderr, "the stop was refused\n");
        std::exit(1);
    }
    Press p;
    for (;;) {
        p.outcome = phase();
        if (p.outcome != "listening" && p.outcome != "processing") {
            break;
        }
        if (Clock::now() - start > minutes(5)) {
            std::fprintf(stderr, "no transcript in 5 minutes\n");
            std::exit(1);
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    p.ms = ms_since(start);
    for (const auto& [name, after] : thread_cpu(app)) {
        const auto it = before.find(name);
        p.threads[name] = after - (it == before.end() ? 0.0 : it->second);
    }
    (void)mod.voice_result();  // the game takes the transcript
    return p;
}

double loadavg() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

}  // namespace

using bench::Spread;
using bench::spread;

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--peer") {
        return run_peer(argv[2]);
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto cpus = allowed_cpus();
    const std::vector<int> core{cpus.back()};
    std::vector<int> others(cpus.begin(), cpus.end() - 1);
    if (others.empty()) {
        others = cpus;
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::vector<fs::path> programs;
    for (int i = 2; i < argc; ++i) {
        programs.push_back(fs::absolute(argv[i]));
    }
    if (programs.empty()) {
        programs.push_back(self.parent_path().parent_path() / "qwisp");
    }

    testsupport::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path model = data / "models" / "ggml-base.en.bin";
    fs::create_directories(model.parent_path());
    std::printf("making a model with the base English model's dimensions...\n");
    std::fflush(stdout);
    if (std::system(("python3 " QWISP_SOURCE_DIR "/tests/tools/make_tiny_model.py '" +
                     model.string() + "' --base-en")
                        .c_str()) != 0) {
        std::fprintf(stderr, "could not make the model\n");
        return 1;
    }
    const std::string sha256 = *voice::model::file_sha256_hex(model);
    const fs::path tap = tmp.path() / "microphone.raw";

    // The benchmark itself, and the X server it starts, stay off the measured core.
    pin_task(0, others);
    // An X server resets when its last client leaves: one connection of our own keeps it up.
    Display* keep = XOpenDisplay(testsupport::xvfb_display().c_str());
    // Started from a thread on the one core, the peer, and every process and thread it starts, is
    // on that core alone; it counts one usable CPU, as the program does, and so runs whisper.cpp
    // on one thread.
    pin_task(0, core);
    Peer peer = start_peer(self, model);
    pin_task(0, others);
    char line[128];
    int peer_threads = 0;
    if (std::fgets(line, sizeof line, peer.from) == nullptr ||
        std::sscanf(line, "ready %d", &peer_threads) != 1) {
        std::fprintf(stderr, "the peer did not load the model\n");
        return 1;
    }
    auto peer_run = [&](double& wall, double& cpu) {
        std::fputs("go\n", peer.to);
        std::fflush(peer.to);
        int rc = -1;
        if (std::fgets(line, sizeof line, peer.from) == nullptr ||
            std::sscanf(line, "%d %lf %lf", &rc, &wall, &cpu) != 3 || rc != 0) {
            std::fprintf(stderr, "the peer's whisper_full failed\n");
            std::exit(1);
        }
    };

    struct Figures {
        std::vector<double> ms, cpu, ui, web, beside, share;  // share: beside / the speech
    };
    std::vector<Figures> ours(programs.size());
    Figures theirs;
    std::vector<double> loads;
    for (int r = 0; r < rounds; ++r) {
        loads.push_back(loadavg());
        std::printf("round %d (load %.1f):\n", r + 1, loads.back());
        for (size_t k = 0; k < programs.size(); ++k) {
            // Started like the peer; the program then counts one usable CPU and runs its speech
            // on one thread.
            pin_task(0, core);
            testsupport::QwispProcess app(
                {.data_dir = data,
                 .env = {{"ALSA_CONFIG_PATH", QWISP_SOURCE_DIR "/tests/fixtures/alsa/asound.conf"},
                         {"QWISP_TEST_MIC_TAP", tap.string()},
                         {"DRAVEX_QWISP_TEST_MODEL_URL", "http://127.0.0.1:9/unused"},
                         {"DRAVEX_QWISP_TEST_MODEL_SHA256", sha256}},
                 .binary = programs[k]});
            for (pid_t tid : tasks(getpid())) {
                pin_task(tid, others);  // the harness's threads started meanwhile
            }
            if (app.find_window(seconds(60)) == 0) {
                std::fprintf(stderr, "no window\n%s", app.stderr_text().c_str());
                return 1;
            }
            testsupport::ModClient mod;
            if (!mod.wait_until_serving(seconds(20))) {
                std::fprintf(stderr, "port 8765 not ours (run under scripts/isolated.sh)\n");
                return 1;
            }
            pin_tree(app.pid(), core);  // whatever the web view started meanwhile
            std::this_thread::sleep_for(seconds(3));
            // The first press loads the model; from then on it stays loaded.
            const Press first = press(mod, app.pid(), tap);
            const Press p = press(mod, app.pid(), tap);
            app.close_window();
            app.wait_exit(seconds(20));

            double total = 0, ui_s = 0, web_s = 0, top = 0;
            std::string speech;
            for (const auto& [name, s] : p.threads) {
                total += s;
                (name.rfind("program/", 0) == 0 ? ui_s : web_s) += s;
                if (s > top) {
                    top = s;
                    speech = name;
                }
            }
            std::vector<std::pair<double, std::string>> busiest;
            for (const auto& [name, s] : p.threads) {
                if (name != speech && s > 0) {
                    busiest.emplace_back(s, name.substr(0, name.rfind(':')));
                }
            }
            std::sort(busiest.rbegin(), busiest.rend());
            std::printf(
                "  %s: first press %.0f ms (%s); kept loaded %.0f ms (%s), CPU %.2f s: the speech "
                "thread (%s) %.2f s, beside it %.2f s (the program's process %.2f s, web "
                "processes %.2f s)\n    beside the speech:",
                programs[k].c_str(), first.ms, first.outcome.c_str(), p.ms, p.outcome.c_str(),
                total, speech.substr(0, speech.rfind(':')).c_str(), top, total - top, ui_s - top,
                web_s);
            for (size_t i = 0; i < busiest.size() && i < 6; ++i) {
                std::printf("%s %s %.2f s", i ? "," : "", busiest[i].second.c_str(),
                            busiest[i].first);
            }
            std::printf("\n");
            std::fflush(stdout);
            ours[k].ms.push_back(p.ms);
            ours[k].cpu.push_back(total);
            ours[k].ui.push_back(ui_s - top);
            ours[k].web.push_back(web_s);
            ours[k].beside.push_back(total - top);
            ours[k].share.push_back((total - top) / top * 100);
        }
        double wall = 0, cpu = 0;
        peer_run(wall, cpu);
        std::printf("  peer: whisper_full %.0f ms, CPU %.0f ms\n", wall, cpu);
        std::fflush(stdout);
        theirs.ms.push_back(wall);
        theirs.cpu.push_back(cpu / 1000);
    }
    std::fclose(peer.to);
    waitpid(peer.pid, nullptr, 0);
    std::fclose(peer.from);
    if (keep != nullptr) {
        XCloseDisplay(keep);
    }

    const Spread b = spread(theirs.ms), d = spread(theirs.cpu), l = spread(loads);
    std::printf(
        "\n%d rounds on CPU %d, %d s recording, speech threads %d (load average %.1f / %.1f / "
        "%.1f), min / median / max:\n"
        "  whisper_full, same build, model, samples: %.0f / %.0f / %.0f ms, CPU %.2f / %.2f / "
        "%.2f s\n",
        rounds, core[0], kRecordedSeconds, peer_threads, l.min, l.median, l.max, b.min, b.median,
        b.max, d.min, d.median, d.max);
    for (size_t k = 0; k < programs.size(); ++k) {
        const Spread a = spread(ours[k].ms), c = spread(ours[k].cpu), u = spread(ours[k].ui),
                     w = spread(ours[k].web), x = spread(ours[k].beside), y = spread(ours[k].share);
        std::printf(
            "  %s, release to transcript with its window: %.0f / %.0f / %.0f ms; ratio of "
            "medians %.2f\n"
            "    CPU during the press, all processes %.2f / %.2f / %.2f s (ratio of medians to the "
            "peer's %.2f); beside the speech thread %.2f / %.2f / %.2f s, %.1f / %.1f / %.1f %% "
            "of the speech thread's (the program's process %.2f / %.2f / %.2f s, web processes "
            "%.2f / %.2f / %.2f s)\n",
            programs[k].c_str(), a.min, a.median, a.max, a.median / b.median, c.min, c.median,
            c.max, c.median / d.median, x.min, x.median, x.max, y.min, y.median, y.max, u.min,
            u.median, u.max, w.min, w.median, w.max);
    }
    return 0;
}
