// Start-up with a large game mod database, for a db.json with 0, 5,000 and 50,000 mod entries:
// - the program, black box: how long after the start the window is mapped and the mod sync has
//   ended, the program process's CPU time when the sync has ended, its peak RSS, and its RSS and
//   PSS once it has settled (5 s later). With OTHER, the same figures of another build's qwisp
//   (beside it a resources/sceneWright.zip) in the same rounds. The empty database is the peer:
//   what more the entries cost is printed against the file's size.
// - the sync alone, run in this process on the same files: its CPU time and the RSS it adds at
//   its peak and after it (this build only); beside it, its peer: one plain pass over the same
//   file that reads it, checks it is JSON and writes it back as the backup and as itself, with
//   the same atomic replacements and fsyncs (the least a sync that keeps a backup can do).
//
//   scripts/isolated.sh build/bench/bench_startup_sync_bench [rounds=3] [OTHER | --sync-alone]
//
// With --sync-alone only the in-process figures are taken.
//
// The window is looked for every 100 ms, so its time is that coarse.
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/qwisp_process.h"
#include "../tests/support/temp_dir.h"
#include "mod_deploy/archive_sync.h"
#include "platform/fs.h"
#include "spread.h"
#include "support/json_reader.h"

// Last: Xlib defines macros such as Status.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Entries shaped like the game's own: a few strings, a flag and a small nested record each.
void write_database(const fs::path& file, int entries) {
    std::ofstream out(file, std::ios::binary);
    out << "{\"header\":{\"version\":1},\"mods\":{";
    for (int i = 0; i < entries; ++i) {
        const std::string name = "mod_" + std::to_string(i);
        out << (i ? "," : "") << '"' << name << "\":{\"active\":" << (i % 3 ? "true" : "false")
            << ",\"dirname\":\"/mods/repo/\",\"filename\":\"" << name
            << ".zip\",\"fullpath\":\"/mods/repo/" << name
            << ".zip\",\"modType\":\"vehicle\",\"modname\":\"" << name
            << "\",\"stat\":{\"filesize\":" << 100000 + i << ",\"modtime\":" << 1700000000 + i
            << "},\"tagid\":\"" << i * 7919 << "\",\"version\":\"1." << i % 10 << "\"}";
    }
    out << "}}\n";
}

double mib(double kib) {
    return kib / 1024;
}

// A "Name:   123 kB" line of a /proc file, in KiB.
double proc_kib(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stod(line.substr(name.size() + 1));
        }
    }
    return 0;
}

// User and system CPU of the whole process, in seconds.
double process_cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {  // utime, stime
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Sample {
    double window_ms = 0;
    double synced_ms = 0;
    double cpu_at_sync_s = 0;  // the program process, all its threads, when the sync had ended
    double peak_rss = 0;       // MiB, from the start to the settled reading
    double rss = 0;            // MiB, settled
    double pss = 0;            // MiB, settled
};

Sample measure(const fs::path& binary, int entries) {
    testsupport::TempDir tmp;
    const fs::path mods = tmp.path() / "mods";
    fs::create_directories(mods);
    write_database(mods / "db.json", entries);
    const auto start = steady_clock::now();
    testsupport::QwispProcess app({.data_dir = tmp.path() / "data",
                                   .env = {{"DRAVEX_QWISP_TEST_MODS_DIR", mods.string()},
                                           {"DRAVEX_QWISP_TEST_PROCESS_RUNNING", "0"}},
                                   .binary = binary});
    Sample s;
    if (app.find_window(seconds(120)) == 0) {
        std::fprintf(stderr, "no window\n%s", app.stderr_text().c_str());
        std::exit(1);
    }
    s.window_ms = duration<double, std::milli>(steady_clock::now() - start).count();
    if (!app.wait_for_stdout("Bundled mod sync from", seconds(120))) {
        std::fprintf(stderr, "no sync\n%s", app.stdout_text().c_str());
        std::exit(1);
    }
    s.synced_ms = duration<double, std::milli>(steady_clock::now() - start).count();
    s.cpu_at_sync_s = process_cpu_s(app.pid());
    std::this_thread::sleep_for(seconds(5));
    const std::string proc = "/proc/" + std::to_string(app.pid());
    s.peak_rss = mib(proc_kib(proc + "/status", "VmHWM"));
    s.rss = mib(proc_kib(proc + "/status", "VmRSS"));
    s.pss = mib(proc_kib(proc + "/smaps_rollup", "Pss"));
    app.close_window();
    app.wait_exit(seconds(20));
    return s;
}

struct InProcess {
    double cpu_ms = 0;
    double peak_extra = 0;     // MiB above the RSS before the sync
    double settled_extra = 0;  // MiB, after the heap's free pages went back
};

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The sync itself, as the program runs it on a thread of its own (the peak is the process's, so
// nothing else of this process runs meanwhile).
InProcess measure_in_process(int entries) {
    testsupport::TempDir tmp;
    const fs::path mods = tmp.path() / "mods";
    fs::create_directories(mods);
    write_database(mods / "db.json", entries);
    const fs::path archive = tmp.path() / "sceneWright.zip";
    std::ofstream(archive, std::ios::binary) << "PK\x03\x04 stand-in";
    testsupport::ScopedEnv mods_env("DRAVEX_QWISP_TEST_MODS_DIR", mods.string());
    testsupport::ScopedEnv settings_env("DRAVEX_QWISP_TEST_SETTINGS_DIR",
                                        (tmp.path() / "settings").string());
    testsupport::ScopedEnv data_env("DRAVEX_QWISP_APP_DATA_DIR", (tmp.path() / "data").string());
    testsupport::ScopedEnv running_env("DRAVEX_QWISP_TEST_PROCESS_RUNNING", "0");
    InProcess r;
    std::thread([&] {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const double before = proc_kib("/proc/self/status", "VmRSS");
        const double cpu = thread_cpu_ms();
        auto result = mod_deploy::sync_mod_archive(archive);
        r.cpu_ms = thread_cpu_ms() - cpu;
        if (!result.ok() || !result->db_activated) {
            std::fprintf(stderr, "sync failed: %s\n", result.ok() ? "" : result.error().c_str());
            std::exit(1);
        }
        r.peak_extra = mib(proc_kib("/proc/self/status", "VmHWM") - before);
        malloc_trim(0);
        r.settled_extra = mib(proc_kib("/proc/self/status", "VmRSS") - before);
    }).join();
    return r;
}

// The peer of the sync: read, check, write back twice, as plainly as can be.
double plain_pass_cpu_ms(int entries) {
    testsupport::TempDir tmp;
    const fs::path db = tmp.path() / "db.json";
    write_database(db, entries);
    double ms = 0;
    std::thread([&] {
        malloc_trim(0);
        const double cpu = thread_cpu_ms();
        auto text = platform::read_other_programs_file(db);
        if (!text || support::json::validate(*text) ||
            !platform::replace_file_atomic(tmp.path() / "db.json.bak-qwisp", *text).ok() ||
            !platform::replace_file_atomic(db, *text).ok()) {
            std::fprintf(stderr, "the plain pass failed\n");
            std::exit(1);
        }
        ms = thread_cpu_ms() - cpu;
    }).join();
    return ms;
}

double file_mib(int entries) {
    testsupport::TempDir tmp;
    write_database(tmp.path() / "db.json", entries);
    return static_cast<double>(fs::file_size(tmp.path() / "db.json")) / (1024 * 1024);
}

}  // namespace

using bench::Spread;
using bench::spread;

int main(int argc, char** argv) {
    // Large blocks are always mapped afresh, as in a program that has freed none yet: else the
    // allocator raises its threshold after the first large free, and which measure gets the pages
    // another left behind (no page faults) depends on the order they run in.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::vector<fs::path> builds{fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                 "qwisp"};
    const bool sync_alone = argc > 2 && std::string(argv[2]) == "--sync-alone";
    if (argc > 2 && !sync_alone) {
        builds.emplace_back(argv[2]);
    }
    if (sync_alone) {
        builds.clear();
    }
    Display* keep = builds.empty() ? nullptr : XOpenDisplay(testsupport::xvfb_display().c_str());
    // Per build, the medians of the empty database: the peer of the larger ones.
    std::vector<Sample> empty(builds.size());
    for (int entries : {0, 5000, 50000}) {
        if (builds.empty()) {
            break;
        }
        const double size = file_mib(entries);
        std::vector<std::vector<Sample>> samples(builds.size());
        for (int r = 0; r < rounds; ++r) {
            for (size_t b = 0; b < builds.size(); ++b) {
                samples[b].push_back(measure(builds[b], entries));
            }
        }
        for (size_t b = 0; b < builds.size(); ++b) {
            std::map<std::string, std::vector<double>> v;
            for (const Sample& s : samples[b]) {
                v["window"].push_back(s.window_ms);
                v["synced"].push_back(s.synced_ms);
                v["cpu"].push_back(s.cpu_at_sync_s);
                v["peak"].push_back(s.peak_rss);
                v["rss"].push_back(s.rss);
                v["pss"].push_back(s.pss);
            }
            const Spread sw = spread(v["window"]), sy = spread(v["synced"]), sc = spread(v["cpu"]),
                         sk = spread(v["peak"]), sr = spread(v["rss"]), sp = spread(v["pss"]);
            const char* who = b == 0 ? "this build" : "other build";
            std::printf(
                "%6d entries (%.1f MiB), %s: window mapped %.0f / %.0f / %.0f ms, sync ended "
                "%.0f / %.0f / %.0f ms; process CPU at the sync's end %.2f / %.2f / %.2f s; peak "
                "RSS %.0f / %.0f / %.0f MiB; settled RSS %.0f / %.0f / %.0f MiB, PSS %.0f / %.0f "
                "/ %.0f MiB (min / median / max)\n",
                entries, size, who, sw.min, sw.median, sw.max, sy.min, sy.median, sy.max, sc.min,
                sc.median, sc.max, sk.min, sk.median, sk.max, sr.min, sr.median, sr.max, sp.min,
                sp.median, sp.max);
            if (entries == 0) {
                empty[b] = {sw.median, sy.median, sc.median, sk.median, sr.median, sp.median};
            } else {
                const Sample& e = empty[b];
                std::printf(
                    "%6d entries, %s, beyond the empty database (medians): CPU at the sync's end "
                    "+%.2f s; peak RSS +%.0f MiB (%.1fx the file); settled RSS +%.0f MiB, PSS "
                    "+%.0f MiB\n",
                    entries, who, sc.median - e.cpu_at_sync_s, sk.median - e.peak_rss,
                    (sk.median - e.peak_rss) / size, sr.median - e.rss, sp.median - e.pss);
            }
            std::fflush(stdout);
        }
    }
    if (keep != nullptr) {
        XCloseDisplay(keep);
    }
    for (int entries : {5000, 50000}) {
        const double size = file_mib(entries);
        std::vector<double> cpu, peak, settled, plain;
        for (int r = 0; r < rounds; ++r) {
            const InProcess s = measure_in_process(entries);
            cpu.push_back(s.cpu_ms);
            peak.push_back(s.peak_extra);
            settled.push_back(s.settled_extra);
            plain.push_back(plain_pass_cpu_ms(entries));
        }
        const Spread sc = spread(cpu), sk = spread(peak), ss = spread(settled), sp = spread(plain);
        std::printf(
            "%6d entries (%.1f MiB), the sync alone in this process: CPU %.0f / %.0f / %.0f ms; "
            "RSS added at its peak %.1f / %.1f / %.1f MiB (%.1fx the file), after it %.1f / %.1f "
            "/ %.1f MiB (min / median / max)\n",
            entries, size, sc.min, sc.median, sc.max, sk.min, sk.median, sk.max, sk.median / size,
            ss.min, ss.median, ss.max);
        std::printf(
            "%6d entries, the plain pass (read, check, write back twice with the same fsyncs): "
            "CPU %.0f / %.0f / %.0f ms; the sync costs %.2f times it (medians)\n",
            entries, sp.min, sp.median, sp.max, sc.median / sp.median);
        std::fflush(stdout);
    }
    return 0;
}
