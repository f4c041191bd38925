#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 (free port) for tests: serves fixed replies by path and
// counts the requests it saw. One connection at a time, "Connection: close" on every reply.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StaticHttpServer {
  public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/octet-stream";
    };

    StaticHttpServer();
    ~StaticHttpServer();
    StaticHttpServer(const StaticHttpServer&) = delete;
    StaticHttpServer& operator=(const StaticHttpServer&) = delete;

    void set(const std::string& path, Reply reply);
    int port() const { return port_; }
    std::string url(const std::string& path) const;  // http://127.0.0.1:<port><path>
    std::vector<std::string> requested_paths() const;

  private:
    void serve();

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

}  // namespace testsupport
