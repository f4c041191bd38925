// Uploads 100,000 event-log lines to a local ingest server and prints the time and CPU spent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "log_upload/batch.h"
#include "log_upload/ingest_client.h"
#include "log_upload/state.h"
#include "log_upload/uploader.h"
#include "settings.h"

namespace {

constexpr int kLines = 100000;

// Answers every request with an empty 200, keeping connections open.
class Sink {
  public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        for (auto& t : conns_) {
            t.join();
        }
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    uint64_t bytes() const { return bytes_; }
    uint64_t requests() const { return requests_; }

  private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns_.emplace_back([this, c] { serve(c); });
                }
            }
        }
    }
    void serve(int c) {
        std::string buf;
        char chunk[1 << 16];
        for (;;) {
            size_t head;
            while ((head = buf.find("\r\n\r\n")) == std::string::npos) {
                if (!read_some(c, chunk, sizeof chunk, buf)) {
                    ::close(c);
                    return;
                }
            }
            size_t length = 0;
            auto cl = buf.find("Content-Length: ");
            if (cl != std::string::npos && cl < head) {
                length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
            }
            while (buf.size() < head + 4 + length) {
                if (!read_some(c, chunk, sizeof chunk, buf)) {
                    ::close(c);
                    return;
                }
            }
            bytes_ += length;
            ++requests_;
            buf.erase(0, head + 4 + length);
            static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        }
    }
    bool read_some(int c, char* chunk, size_t size, std::string& buf) {
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            ssize_t n = ::recv(c, chunk, size, 0);
            if (n <= 0) {
                return false;
            }
            buf.append(chunk, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> requests_{0};
    std::thread thread_;
    std::vector<std::thread> conns_;
};

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() /
               ("qwisp-logup-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("DRAVEX_QWISP_APP_DATA_DIR", dir.c_str(), 1);
    ::setenv("DRAVEX_QWISP_TEST_KEYRING", "memory", 1);
    ::setenv("DRAVEX_QWISP_TEST_DEVICE_TOKEN", "bench0123456789abcdef0123456789abcdef0123456789",
             1);

    Sink sink;
    (void)settings::set_upload_endpoint("http://127.0.0.1:" + std::to_string(sink.port()) +
                                        "/dravex-qwisp/ingest");
    (void)settings::save_device_name("Bench PC");

    {
        std::ofstream out(dir / "prompts.jsonl", std::ios::binary);
        for (int i = 0; i < kLines; ++i) {
            log_upload::PromptEvent e{"2026-01-02T03:04:05.123+00:00",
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
            out << log_upload::to_json_line(e) << '\n';
        }
    }
    auto log_bytes = std::filesystem::file_size(dir / "prompts.jsonl");

    log_upload::Uploader uploader;
    auto client = log_upload::IngestClient::create(std::chrono::seconds(30)).value();
    auto start = std::chrono::steady_clock::now();
    double cpu0 = thread_cpu_seconds();
    double proc0 = process_cpu_seconds();
    int passes = 0;
    while (log_upload::count_queued_entries() > 0 && passes < 1000) {
        log_upload::upload_pending_batches(uploader, *client);
        ++passes;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = thread_cpu_seconds() - cpu0;
    double proc = process_cpu_seconds() - proc0;

    std::printf("lines:              %d (%.1f MB log)\n", kLines,
                static_cast<double>(log_bytes) / 1e6);
    std::printf("passes / requests:  %d / %llu (%.1f MB sent)\n", passes,
                static_cast<unsigned long long>(sink.requests()),
                static_cast<double>(sink.bytes()) / 1e6);
    std::printf("uploaded:           %llu entries\n",
                static_cast<unsigned long long>(uploader.status_snapshot()->uploaded_total));
    std::printf("wall time:          %.3f s (%.0f lines/s)\n", wall, kLines / wall);
    std::printf("uploader CPU:       %.3f s (%.1f us/line)\n", cpu, cpu * 1e6 / kLines);
    std::printf("process CPU:        %.3f s (uploader + local server)\n", proc);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
