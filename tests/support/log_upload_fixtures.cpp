#include "support/log_upload_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "support/app_log.h"

namespace log_upload_test {
namespace {
constexpr const char* kDataDirVar = "DRAVEX_QWISP_APP_DATA_DIR";

std::string lower(std::string s) {
    for (auto& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Reads more bytes into buf; false on close, error or stop.
bool read_more(int fd, std::string& buf, const std::atomic<bool>& stop) {
    char chunk[65536];
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            continue;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    }
    return false;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}
}  // namespace

TempDataDir::TempDataDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qwisp-logup-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    dir_ = made ? std::filesystem::path(made) : std::filesystem::path(templ);
    if (const char* v = std::getenv(kDataDirVar)) {
        previous_ = v;
        had_previous_ = true;
    }
    ::setenv(kDataDirVar, dir_.c_str(), 1);
}

TempDataDir::~TempDataDir() {
    if (had_previous_) {
        ::setenv(kDataDirVar, previous_.c_str(), 1);
    } else {
        ::unsetenv(kDataDirVar);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) {
        previous_ = v;
        had_previous_ = true;
    }
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_previous_) {
        ::setenv(name_.c_str(), previous_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string random_token() {
    std::random_device rd;
    std::string out;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 48; ++i) {
        out += hex[rd() % 16];
    }
    return out;
}

FakeIngest::FakeIngest(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { serve(); });
}

FakeIngest::~FakeIngest() {
    stop_.store(true);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard g(m_);
        workers.swap(workers_);
    }
    for (auto& w : workers) {
        w.join();
    }
}

std::string FakeIngest::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/dravex-qwisp/ingest";
}

std::vector<IngestRequest> FakeIngest::requests() const {
    std::lock_guard g(m_);
    return requests_;
}

size_t FakeIngest::request_count() const {
    std::lock_guard g(m_);
    return requests_.size();
}

void FakeIngest::set_handler(Handler handler) {
    std::lock_guard g(m_);
    handler_ = std::move(handler);
}

void FakeIngest::serve() {
    while (!stop_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard g(m_);
        workers_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

void FakeIngest::handle(int fd) {
    std::string buf;
    for (;;) {
        size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(fd, buf, stop_)) {
                return;
            }
        }
        IngestRequest req;
        std::istringstream head(buf.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        std::istringstream first(line);
        first >> req.method >> req.target;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            auto colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            req.headers[lower(line.substr(0, colon))] = value;
        }
        size_t length = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
            length = std::stoul(it->second);
        }
        buf.erase(0, head_end + 4);
        while (buf.size() < length) {
            if (!read_more(fd, buf, stop_)) {
                return;
            }
        }
        req.body = buf.substr(0, length);
        buf.erase(0, length);
        Handler handler;
        {
            std::lock_guard g(m_);
            requests_.push_back(req);
            handler = handler_;
        }
        IngestReply reply = handler ? handler(req) : IngestReply{};
        if (reply.never_answer) {
            std::string sink;
            while (read_more(fd, sink, stop_)) {
            }
            return;
        }
        auto until = std::chrono::steady_clock::now() + reply.delay;
        while (std::chrono::steady_clock::now() < until && !stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                          "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
        for (const auto& [name, value] : reply.headers) {
            out += name + ": " + value + "\r\n";
        }
        out += "\r\n" + reply.body;
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
            return;
        }
    }
}

LogCapture::LogCapture() {
    support::set_log_sink(
        [this](support::LogLevel level, std::string_view target, std::string_view message) {
            std::lock_guard g(m_);
            lines_.push_back(std::string(support::level_name(level)) + " " + std::string(target) +
                             " " + std::string(message));
        });
}

LogCapture::~LogCapture() {
    support::set_log_sink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard g(m_);
    return lines_;
}

bool LogCapture::contains(const std::string& needle) const {
    std::lock_guard g(m_);
    for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace log_upload_test
