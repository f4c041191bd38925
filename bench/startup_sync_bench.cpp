// Start-up with a large game mod database: how long after the start the window is mapped and the
// mod sync has ended, and the program process's PSS once it has settled, for a db.json with 0,
// 5,000 and 50,000 mod entries. With OTHER, the same figures of another build's qwisp (beside it a
// resources/sceneWright.zip) in the same rounds.
//
//   scripts/isolated.sh build/bench/bench_startup_sync_bench [rounds=3] [OTHER]
//
// The window is looked for every 100 ms, so its time is that coarse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/qwisp_process.h"
#include "../tests/support/temp_dir.h"
#include "spread.h"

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

double pss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss:", 0) == 0) {
            return std::stod(line.substr(4)) / 1024;
        }
    }
    return 0;
}

struct Sample {
    double window_ms = 0;
    double synced_ms = 0;
    double pss = 0;  // the program's own process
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
    std::this_thread::sleep_for(seconds(5));
    s.pss = pss_mib(app.pid());
    app.close_window();
    app.wait_exit(seconds(20));
    return s;
}

}  // namespace

using bench::Spread;
using bench::spread;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::vector<fs::path> builds{fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                 "qwisp"};
    if (argc > 2) {
        builds.emplace_back(argv[2]);
    }
    Display* keep = XOpenDisplay(testsupport::xvfb_display().c_str());
    for (int entries : {0, 5000, 50000}) {
        std::vector<std::vector<Sample>> samples(builds.size());
        for (int r = 0; r < rounds; ++r) {
            for (size_t b = 0; b < builds.size(); ++b) {
                samples[b].push_back(measure(builds[b], entries));
            }
        }
        for (size_t b = 0; b < builds.size(); ++b) {
            std::vector<double> w, y, p;
            for (const Sample& s : samples[b]) {
                w.push_back(s.window_ms);
                y.push_back(s.synced_ms);
                p.push_back(s.pss);
            }
            const Spread sw = spread(w), sy = spread(y), sp = spread(p);
            std::printf(
                "%6d entries, %s: window mapped %.0f / %.0f / %.0f ms, sync ended %.0f / %.0f / "
                "%.0f ms, program PSS %.0f / %.0f / %.0f MiB (min / median / max)\n",
                entries, b == 0 ? "this build" : "other build", sw.min, sw.median, sw.max, sy.min,
                sy.median, sy.max, sp.min, sp.median, sp.max);
            std::fflush(stdout);
        }
    }
    if (keep != nullptr) {
        XCloseDisplay(keep);
    }
    return 0;
}
