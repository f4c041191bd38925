// Uploads 100,000 event-log lines to a local ingest server and prints the time and CPU spent.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "event_log/event_log.h"
#include "log_upload/batch.h"
#include "log_upload/ingest_client.h"
#include "log_upload/state.h"
#include "log_upload/uploader.h"
#include "settings/settings.h"
#include "support/fake_http_server.h"

namespace {

constexpr int kLines = 100000;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system time of all threads in the process together, which takes in the local server's
// work as well as the uploader's. The thread clock above leaves other threads out.
double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
    // The process id in the name keeps runs at the same time out of each other's folders.
    auto dir = std::filesystem::temp_directory_path() /
               ("qwisp-logup-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("DRAVEX_QWISP_APP_DATA_DIR", dir.c_str(), 1);
    ::setenv("DRAVEX_QWISP_TEST_KEYRING", "memory", 1);
    ::setenv("DRAVEX_QWISP_TEST_DEVICE_TOKEN", "bench0123456789abcdef0123456789abcdef0123456789",
             1);

    // Answers every request with an empty 200, keeping connections open.
    testsupport::FakeHttpServer sink;
    (void)settings::set_upload_endpoint(sink.url("/dravex-qwisp/ingest"));
    (void)settings::save_device_name("Bench PC");

    {
        // The enclosing block closes the stream, which flushes it, before the file's size is taken
        // and the upload begins.
        std::ofstream out(dir / "prompts.jsonl", std::ios::binary);
        for (int i = 0; i < kLines; ++i) {
            // The fields are filled by position, so their order must match PromptEvent's. Odd
            // lines are finished wishes with a success value, even ones running stages without it,
            // 50,000 of each.
            event_log::PromptEvent e{"2026-01-02T03:04:05.123+00:00",
                                      "0b7c2a4e-1f3d-4c5b-9a8e-" + std::to_string(100000000000 + i),
                                      "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6",
                                      "Bench PC",
                                      "desktop",
                                      "spawn a red sports car next to the gas station please",
                                      i % 2 ? "success" : "stage_running",
                                      i % 2 ? std::optional<bool>(true) : std::nullopt,
                                      "Running step 3 of 5: placing the car at /home/kid/x",
                                      "0b7c2a4e",
                                      std::nullopt,
                                      std::nullopt};
            // Lines are written straight to the file, so preparing the log does not depend on the
            // append path; the line break is added here.
            out << event_log::to_json_line(e) << '\n';
        }
    }
    // Taken before the first pass, so the figure is the whole log whatever happens to the file
    // during the upload.
    auto log_bytes = std::filesystem::file_size(dir / "prompts.jsonl");

    log_upload::Uploader uploader;
    // The client is made before the clocks start, which keeps its set-up out of the figures.
    auto client = log_upload::IngestClient::create(std::chrono::seconds(30)).value();
    auto start = std::chrono::steady_clock::now();
    double cpu0 = thread_cpu_seconds();
    double proc0 = process_cpu_seconds();
    int passes = 0;
    // The queue is counted again before each pass, inside the timed stretch, so that cost is part
    // of the result. The cap of 1000 passes ends the run if the queue never empties.
    while (log_upload::count_queued_entries() > 0 && passes < 1000) {
        log_upload::upload_pending_batches(uploader, *client);
        ++passes;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // CPU of this thread alone; anything done on other threads shows only in the process figure.
    double cpu = thread_cpu_seconds() - cpu0;
    // Read before the request bodies are summed below, so that loop is not charged to the upload.
    double proc = process_cpu_seconds() - proc0;
    uint64_t sent_bytes = 0;
    for (const auto& r : sink.requests()) {
        sent_bytes += r.body.size();
    }

    std::printf("lines:              %d (%.1f MB log)\n", kLines,
                static_cast<double>(log_bytes) / 1e6);
    std::printf("passes / requests:  %d / %zu (%.1f MB sent)\n", passes, sink.request_count(),
                static_cast<double>(sent_bytes) / 1e6);
    // Compare this with kLines first: a lower total means the loop ended without every line being
    // uploaded.
    std::printf("uploaded:           %llu entries\n",
                static_cast<unsigned long long>(uploader.status_snapshot()->uploaded_total));
    // The rates here and below divide by kLines, not by the uploaded total, so they describe a
    // complete run: 2 s of wall time gives 50000 lines/s, and 0.5 s of CPU gives 5.0 us/line.
    std::printf("wall time:          %.3f s (%.0f lines/s)\n", wall, kLines / wall);
    std::printf("uploader CPU:       %.3f s (%.1f us/line)\n", cpu, cpu * 1e6 / kLines);
    std::printf("process CPU:        %.3f s (uploader + local server)\n", proc);
    std::error_code ec;
    // The error_code form does not throw on a file system error, so a failed clean-up leaves the
    // printed figures and the exit code as they are.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
