#include "voice/model.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "settings.h"
#include "support/env.h"
#include "support/fs.h"
#include "support/text.h"

namespace voice::model {
namespace fs = std::filesystem;

namespace {

std::string errno_text() {
    return support::os_error_text(errno);
}

const char* reason_phrase(long code) {
    switch (code) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One streamed GET into the partial file. Callbacks record why they stopped the transfer, since
// curl itself only reports that a callback refused.
class Download {
  public:
    Download(shell::AppHandle& app, state::VoiceStateStore& voice, const ModelSource& source,
             fs::path part)
        : app_(app), voice_(voice), source_(source), part_(std::move(part)) {}

    ~Download() { close_part(); }

    // Ok once the whole body is in the partial file.
    support::Status run() {
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) {
            return support::err("failed to create the HTTP client");
        }
        char curl_error[CURL_ERROR_SIZE] = {0};
        CURL* c = curl.get();
        handle_ = c;
        curl_easy_setopt(c, CURLOPT_URL, source_.url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestTimeoutSecs);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, source_.plain_http ? "http" : "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Download::header_cb);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Download::write_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);

        CURLcode rc = curl_easy_perform(c);
        if (stop_error_) {
            close_part();
            if (delete_part_) {
                ::unlink(part_.c_str());
            }
            return support::err(*stop_error_);
        }
        if (rc != CURLE_OK) {
            std::string text = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc);
            if (body_started_) {
                close_part();
                ::unlink(part_.c_str());
                return support::err("model download interrupted: " + text);
            }
            return support::err("model download failed: " + text);
        }
        if (!body_started_) {
            return support::err("model download failed: the server sent no reply");
        }
        if (::close(std::exchange(fd_, -1)) != 0) {
            return support::err(errno_text());
        }
        return {};
    }

  private:
    static size_t header_cb(char* data, size_t size, size_t n, void* self) {
        return static_cast<Download*>(self)->on_header(std::string_view(data, size * n));
    }
    static size_t write_cb(char* data, size_t size, size_t n, void* self) {
        return static_cast<Download*>(self)->on_body(data, size * n);
    }

    size_t on_header(std::string_view line) {
        if (support::starts_with_ascii_ci(line, "http/")) {
            saw_location_ = false;
        } else if (support::starts_with_ascii_ci(line, "location:")) {
            saw_location_ = true;
        }
        if (line != "\r\n" && line != "\n") {
            return line.size();
        }
        long code = 0;
        curl_easy_getinfo(curl_of_this(), CURLINFO_RESPONSE_CODE, &code);
        if (code / 100 == 1 || (code / 100 == 3 && saw_location_)) {
            return line.size();  // interim reply, or a redirect curl is about to follow
        }
        if (code < 200 || code > 299) {
            stop_error_ = "model download HTTP " + std::to_string(code) + " " + reason_phrase(code);
            return 0;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(curl_of_this(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // O_NOFOLLOW: a link planted at the partial file's name must not redirect the write.
        fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            stop_error_ = errno_text();
            return 0;
        }
        body_started_ = true;
        progress_.emplace(app_, voice_, length > 0 ? static_cast<uint64_t>(length) : 0);
        return line.size();
    }

    size_t on_body(const char* data, size_t n) {
        if (!body_started_) {
            return n;
        }
        if (progress_->written() + n > source_.max_body_bytes) {
            stop_error_ = "model download interrupted: the reply is larger than " +
                          std::to_string(source_.max_body_bytes) + " bytes";
            delete_part_ = true;
            return 0;
        }
        for (size_t done = 0; done < n;) {
            ssize_t w = ::write(fd_, data + done, n - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                stop_error_ = errno_text();
                return 0;
            }
            done += static_cast<size_t>(w);
        }
        progress_->on_chunk(n);
        return n;
    }

    CURL* curl_of_this() const { return handle_; }

    void close_part() {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

    shell::AppHandle& app_;
    state::VoiceStateStore& voice_;
    const ModelSource& source_;
    fs::path part_;
    CURL* handle_ = nullptr;
    int fd_ = -1;
    bool saw_location_ = false;
    bool body_started_ = false;
    bool delete_part_ = false;
    std::optional<std::string> stop_error_;
    std::optional<DownloadProgress> progress_;
};

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Fails only without a random source, which hashing does not need.
        [[maybe_unused]] int rc = sodium_init();
    });
}

}  // namespace

fs::path model_path() {
    return settings::app_data_dir() / "models" / "ggml-base.en.bin";
}

fs::path partial_path() {
    return settings::app_data_dir() / "models" / "ggml-base.en.bin.part";
}

support::Result<std::string> file_sha256_hex(const fs::path& path) {
    ensure_sodium();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return support::err(errno_text());
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::string text = errno_text();
            ::close(fd);
            return support::err(text);
        }
        if (n == 0) {
            break;
        }
        crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
    }
    ::close(fd);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

bool digest_matches(std::string_view actual, std::string_view expected) {
    auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    return actual.size() == 64 && expected.size() == 64 &&
           std::equal(actual.begin(), actual.end(), expected.begin(),
                      [&](char a, char b) { return lower(a) == lower(b); });
}

ModelSource model_source() {
    ModelSource source{kModelUrl, kModelSha256, 2 * kModelBytes, false};
    if (auto url = support::loopback_test_url("DRAVEX_QWISP_TEST_MODEL_URL")) {
        source.url = *url;
        source.plain_http = true;
        if (auto digest = support::env_text("DRAVEX_QWISP_TEST_MODEL_SHA256")) {
            source.sha256 = *digest;
        }
    }
    return source;
}

DownloadProgress::DownloadProgress(shell::AppHandle& app, state::VoiceStateStore& voice,
                                   uint64_t total)
    : app_(app), voice_(voice), total_(total) {}

void DownloadProgress::on_chunk(uint64_t bytes) {
    written_ += bytes;
    if (total_ == 0) {
        return;
    }
    // Only the completion shows 100, once the file is checked and in place.
    uint64_t percent = std::min<uint64_t>(written_ * 100 / total_, 99);
    voice_.set_downloading(static_cast<uint8_t>(percent));
    app_.emit("voice-model-progress", std::to_string(percent));
}

void report_model_ready(shell::AppHandle& app, state::VoiceStateStore& voice) {
    voice.set_downloading(100);
    app.emit("voice-model-progress", "100");
}

support::Result<fs::path> ensure_model(shell::AppHandle& app) {
    return ensure_model(app, state::voice_state(), model_source());
}

support::Result<fs::path> ensure_model(shell::AppHandle& app, state::VoiceStateStore& voice,
                                       const ModelSource& source) {
    const fs::path path = model_path();
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        QWISP_TRY_ASSIGN(std::string digest, file_sha256_hex(path));
        if (digest_matches(digest, source.sha256)) {
            report_model_ready(app, voice);
            return path;
        }
        if (!fs::remove(path, ec) && ec) {
            return support::err(support::os_error_text(ec));
        }
    }
    QWISP_TRY(support::create_dirs(path.parent_path()));

    const fs::path part = partial_path();
    {
        Download download(app, voice, source, part);
        QWISP_TRY(download.run());
    }
    QWISP_TRY_ASSIGN(std::string digest, file_sha256_hex(part));
    if (!digest_matches(digest, source.sha256)) {
        fs::remove(part, ec);
        return support::err("downloaded model failed SHA-256 check");
    }
    fs::rename(part, path, ec);
    if (ec) {
        return support::err(support::os_error_text(ec));
    }
    report_model_ready(app, voice);
    return path;
}

}  // namespace voice::model
