#pragma once
// Test helpers of the log uploader's tests: a private data folder and a fake ingest server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace log_upload_test {

// Points DRAVEX_QWISP_APP_DATA_DIR at a fresh temporary folder for its lifetime.
class TempDataDir {
  public:
    TempDataDir();
    ~TempDataDir();
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;
    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

  private:
    std::filesystem::path dir_;
    std::string previous_;
    bool had_previous_ = false;
};

// Sets an environment variable for its lifetime (unset when value is null).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::string previous_;
    bool had_previous_ = false;
};

std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& bytes);
// A random token of 48 hexadecimal characters.
std::string random_token();

struct IngestRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct IngestReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the reply is written
    bool never_answer = false;           // keep the connection open without a reply
};

// A plain-socket HTTP/1.1 server on 127.0.0.1 that records each request and answers with the
// reply the handler picks (200 with an empty body by default).
class FakeIngest {
  public:
    using Handler = std::function<IngestReply(const IngestRequest&)>;
    explicit FakeIngest(Handler handler = nullptr);
    ~FakeIngest();
    FakeIngest(const FakeIngest&) = delete;
    FakeIngest& operator=(const FakeIngest&) = delete;

    std::string url() const;  // http://127.0.0.1:<port>/dravex-qwisp/ingest
    uint16_t port() const { return port_; }
    std::vector<IngestRequest> requests() const;
    size_t request_count() const;
    void set_handler(Handler handler);

  private:
    void serve();
    void handle(int fd);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    Handler handler_;
    std::vector<IngestRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Captures application-log records while alive.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;  // "LEVEL target message"
    bool contains(const std::string& needle) const;

  private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace log_upload_test
