#include "voice/model.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/uuid.h"
#include "settings/settings.h"
#include "support/app_log.h"
#include "support/text.h"
#include "support/utf16.h"

namespace voice::model {
namespace fs = std::filesystem;

namespace {

std::string errno_text() {
    return platform::os_error_text(errno);
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::optional<uint64_t> parse_u64(std::string_view text) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return v;
}

// "bytes FIRST-LAST/TOTAL" or "bytes */TOTAL"; a total of "*" is unknown.
struct ContentRange {
    std::optional<uint64_t> first;
    std::optional<uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = support::trim_view(value);
    if (!support::starts_with_ascii_ci(value, "bytes ")) {
        return std::nullopt;
    }
    value = support::trim_view(value.substr(6));
    const size_t slash = value.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    ContentRange range;
    const std::string_view span = value.substr(0, slash);
    const std::string_view total = value.substr(slash + 1);
    if (total != "*") {
        if (!(range.total = parse_u64(total))) {
            return std::nullopt;
        }
    }
    if (span != "*") {
        const size_t dash = span.find('-');
        if (dash == std::string_view::npos || !(range.first = parse_u64(span.substr(0, dash))) ||
            !parse_u64(span.substr(dash + 1))) {
            return std::nullopt;
        }
    }
    return range;
}

// One streamed GET into the partial file, resumed from its end when it holds bytes already.
// Callbacks record why they stopped the transfer, since curl itself only reports that a callback
// refused.
class Download {
  public:
    enum class End { Complete, StartOver };

    Download(shell::AppHandle& app, state::VoiceStateStore& voice, const ModelSource& source,
             fs::path part, uint64_t offset)
        : app_(app), voice_(voice), source_(source), part_(std::move(part)), offset_(offset) {}

    // Complete once the whole file is in the partial file; StartOver when the server would not
    // continue it, so the caller deletes it and asks for the whole file.
    support::Result<End> run() {
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) {
            return support::err("failed to create the HTTP client");
        }
        char curl_error[CURL_ERROR_SIZE] = {0};
        CURL* c = curl.get();
        handle_ = c;
        const long stall = static_cast<long>(source_.stall_timeout.count());
        curl_easy_setopt(c, CURLOPT_URL, source_.url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // No cap on the whole transfer: a slow line may take long, but it has to keep moving.
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, source_.plain_http ? "http" : "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Download::header_cb);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Download::write_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        std::unique_ptr<curl_slist, CurlListDeleter> headers;
        if (offset_ > 0) {
            const std::string range = "Range: bytes=" + std::to_string(offset_) + "-";
            headers.reset(curl_slist_append(nullptr, range.c_str()));
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        }

        CURLcode rc = curl_easy_perform(c);
        if (end_) {
            fd_.reset();
            return *end_;
        }
        if (stop_error_) {
            fd_.reset();
            if (delete_part_) {
                platform::remove_file(part_);
            }
            return support::err(*stop_error_);
        }
        if (rc != CURLE_OK) {
            std::string text = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc);
            // What arrived stays in the partial file: the next attempt continues from there.
            fd_.reset();
            return support::err(
                (body_started_ ? "model download interrupted: " : "model download failed: ") +
                text);
        }
        if (!body_started_) {
            return support::err("model download failed: the server sent no reply");
        }
        // On disk before it is renamed into place and recorded as checked.
        if (platform::sync_file(fd_.get()) != 0) {
            return support::err(errno_text());
        }
        QWISP_TRY(fd_.close());
        return End::Complete;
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
            content_range_.reset();
        } else if (support::starts_with_ascii_ci(line, "location:")) {
            saw_location_ = true;
        } else if (support::starts_with_ascii_ci(line, "content-range:")) {
            content_range_ = parse_content_range(line.substr(14));
        }
        if (line != "\r\n" && line != "\n") {
            return line.size();
        }
        long code = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
        if (code / 100 == 1 || (code / 100 == 3 && saw_location_)) {
            return line.size();  // interim reply, or a redirect curl is about to follow
        }
        if (code == 416 && offset_ > 0) {
            // Nothing left past the partial file: it is the whole file when the sizes agree.
            const bool whole = content_range_ && content_range_->total == offset_;
            end_ = whole ? End::Complete : End::StartOver;
            return 0;
        }
        if (code < 200 || code > 299) {
            stop_error_ = "model download HTTP " + std::to_string(code) + " " +
                          std::string(boost::beast::http::obsolete_reason(
                              boost::beast::http::int_to_status(static_cast<unsigned>(code))));
            return 0;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        uint64_t start = 0;
        uint64_t total = length > 0 ? static_cast<uint64_t>(length) : 0;
        if (code == 206) {
            if (!content_range_ || content_range_->first != offset_) {
                end_ = End::StartOver;  // not the continuation that was asked for
                return 0;
            }
            start = offset_;
            total = content_range_->total ? *content_range_->total
                    : total > 0           ? offset_ + total
                                          : 0;
        }
        // No link followed: one planted at the partial file's name must not redirect the write.
        // Any other success is the whole file from its first byte.
        const int mode = start > 0 ? O_APPEND : O_TRUNC;
        fd_.reset(platform::open_file_no_follow(part_, O_WRONLY | O_CREAT | mode));
        if (!fd_.valid()) {
            stop_error_ = errno_text();
            return 0;
        }
        body_started_ = true;
        progress_.emplace(app_, voice_, total, start);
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
        if (auto written = platform::write_all(fd_.get(), std::string_view(data, n)); !written) {
            stop_error_ =
                "model download stopped: the partial file could not be written: " + written.error();
            return 0;
        }
        progress_->on_chunk(n);
        return n;
    }

    shell::AppHandle& app_;
    state::VoiceStateStore& voice_;
    const ModelSource& source_;
    fs::path part_;
    uint64_t offset_;
    CURL* handle_ = nullptr;
    platform::UniqueFd fd_;
    bool saw_location_ = false;
    bool body_started_ = false;
    bool delete_part_ = false;
    std::optional<ContentRange> content_range_;
    std::optional<End> end_;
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

// From the first byte, whatever the descriptor's position.
support::Result<std::string> sha256_hex_of_fd(int fd) {
    ensure_sodium();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buf[8192];
    for (uint64_t offset = 0;;) {
        const int64_t n = platform::read_at(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return support::err(errno_text());
        }
        if (n == 0) {
            break;
        }
        crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
        offset += static_cast<uint64_t>(n);
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

fs::path record_path(const fs::path& model) {
    fs::path record = model;
    record += ".checked";
    return record;
}

// The record of a passed check: the digest, then the file's identity. The change time is what
// tells a rewrite in place whose modification time was put back.
std::string record_text(std::string_view sha256, const FileIdentity& id) {
    return support::to_lower(sha256) + " " + std::to_string(id.device) + " " +
           std::to_string(id.inode) + " " + std::to_string(id.size) + " " +
           std::to_string(id.modified_ns) + " " + std::to_string(id.changed_ns) + "\n";
}

bool recorded_as_checked(const fs::path& model, std::string_view sha256, const FileIdentity& id) {
    auto text = platform::read_file(record_path(model));
    return text.ok() && sha256.size() == 64 && *text == record_text(sha256, id);
}

// A failed record only costs a full check next time.
void record_checked(const fs::path& model, std::string_view sha256, const FileIdentity& id) {
    [[maybe_unused]] auto written =
        platform::write_file_atomic(record_path(model), record_text(sha256, id));
}

constexpr const char* kLogTarget = "app_lib::voice::model";

// Deletes the model unless the name now stands for another file than the one checked.
void delete_damaged(const fs::path& model, const FileIdentity& id, std::string_view why) {
    support::log_warn(kLogTarget, "speech model damaged (" + std::string(why) +
                                      "); deleted, it is downloaded again");
    platform::remove_file(record_path(model));
    if (auto st = platform::file_stamp(model, platform::Links::DoNotFollow); st && *st == id) {
        platform::remove_file(model);
    }
}

// Moves what is in the way (a folder, say) to a name of its own beside it, and says so.
support::Status move_aside(const fs::path& p, std::string_view what) {
    fs::path aside = p;
    aside += ".aside-" + platform::uuid_v4().substr(0, 8);
    if (platform::replace_file(p, aside) != 0) {
        const std::string why = errno_text();
        support::log_warn(kLogTarget, std::string(what) + " could not be moved aside: " + why);
        return support::err(why);
    }
    support::log_warn(kLogTarget, std::string(what) + " was moved aside to " +
                                      support::path_to_utf8(aside.filename()));
    return {};
}

// Anything but a plain file at the partial file's name (a planted link, say) would fail every
// download: the link itself goes, or what cannot be removed is moved aside.
support::Status clear_partial(const fs::path& part) {
    if (platform::remove_file(part) == 0) {
        return {};
    }
    return move_aside(part, "a folder at the partial speech model's name");
}

// The model's name must be free for the downloaded file: a folder there would refuse it at the
// very end of every download. Links, pipes and the like are replaced by the rename itself.
support::Status clear_model_name(const fs::path& model) {
    auto st = platform::file_stamp(model, platform::Links::DoNotFollow);
    if (!st || !st->folder) {
        return {};
    }
    return move_aside(model, "a folder at the speech model's name");
}

support::Result<fs::path> fetch_model(shell::AppHandle& app, state::VoiceStateStore& voice,
                                      const ModelSource& source);

}  // namespace

support::Result<FileIdentity> file_identity(const fs::path& path) {
    return platform::file_stamp(path, platform::Links::Follow);
}

fs::path model_path() {
    return settings::app_data_dir() / "models" / "ggml-base.en.bin";
}

fs::path partial_path() {
    return settings::app_data_dir() / "models" / "ggml-base.en.bin.part";
}

support::Result<std::string> file_sha256_hex(const fs::path& path) {
    platform::UniqueFd fd(platform::open_file(path, O_RDONLY));
    if (!fd.valid()) {
        return support::err(errno_text());
    }
    return sha256_hex_of_fd(fd.get());
}

bool digest_matches(std::string_view actual, std::string_view expected) {
    auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    return actual.size() == 64 && expected.size() == 64 &&
           std::equal(actual.begin(), actual.end(), expected.begin(),
                      [&](char a, char b) { return lower(a) == lower(b); });
}

support::Result<CheckedModel> open_checked(const fs::path& path, std::string_view sha256) {
    CheckedModel model;
    // A pipe planted at the name must not stall the voice task.
    model.fd.reset(platform::open_file_no_wait(path, O_RDONLY));
    if (!model.fd.valid()) {
        return support::err(errno_text());
    }
    auto stamp = platform::file_stamp(model.fd.get());
    if (!stamp) {
        return support::err(errno_text());
    }
    if (!stamp->regular) {
        return support::err("the speech model is not a regular file");
    }
    model.identity = *stamp;
    // Before every load, record or not: no file may be able to crash the speech library.
    if (auto layout = check_layout(model.fd.get(), stamp->size); !layout) {
        delete_damaged(path, model.identity, layout.error());
        return support::err(kDamagedModelText);
    }
    if (recorded_as_checked(path, sha256, model.identity)) {
        return model;
    }
    QWISP_TRY_ASSIGN(std::string digest, sha256_hex_of_fd(model.fd.get()));
    auto after = platform::file_stamp(model.fd.get());
    if (!after) {
        return support::err(errno_text());
    }
    if (*after != model.identity) {
        // Written to while it was read: nothing can be said of it yet.
        return support::err("the speech model changed while it was checked");
    }
    if (!digest_matches(digest, sha256)) {
        delete_damaged(path, model.identity, "its SHA-256 differs");
        return support::err(kDamagedModelText);
    }
    record_checked(path, sha256, model.identity);
    return model;
}

void discard_refused(const fs::path& path, const FileIdentity& identity,
                     std::string_view library_error) {
    delete_damaged(path, identity,
                   std::string("the speech library refused it: ") + std::string(library_error));
}

bool model_checked() {
    return open_checked(model_path(), model_source().sha256).ok();
}

ModelSource model_source() {
    ModelSource source{kModelUrl, kModelSha256, 2 * kModelBytes, false};
    if (auto url = platform::loopback_test_url("DRAVEX_QWISP_TEST_MODEL_URL")) {
        source.url = *url;
        source.plain_http = true;
        if (auto digest = platform::env_text("DRAVEX_QWISP_TEST_MODEL_SHA256")) {
            source.sha256 = *digest;
        }
    }
    return source;
}

DownloadProgress::DownloadProgress(shell::AppHandle& app, state::VoiceStateStore& voice,
                                   uint64_t total, uint64_t already)
    : app_(app), voice_(voice), total_(total), written_(already) {}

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
    auto ready = fetch_model(app, voice, source);
    if (!ready) {
        // The page shows only "try again": why it failed (a full disk, say) is in the log.
        support::log_warn(kLogTarget, "speech model not ready: " + ready.error());
    }
    return ready;
}

namespace {

support::Result<fs::path> fetch_model(shell::AppHandle& app, state::VoiceStateStore& voice,
                                      const ModelSource& source) {
    const fs::path path = model_path();
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        auto checked = open_checked(path, source.sha256);
        if (checked.ok()) {
            report_model_ready(app, voice);
            return path;
        }
        if (checked.error() != kDamagedModelText) {
            return std::move(checked).take_error();
        }
    }
    QWISP_TRY(platform::create_dirs(path.parent_path()));
    QWISP_TRY(clear_model_name(path));

    const fs::path part = partial_path();
    // What an earlier attempt left is continued; a part past any sane size starts over.
    uint64_t offset = 0;
    if (auto st = platform::file_stamp(part, platform::Links::DoNotFollow); st && !st->regular) {
        QWISP_TRY(clear_partial(part));
    } else if (st) {
        offset = st->size;
        if (offset >= source.max_body_bytes) {
            platform::remove_file(part);
            offset = 0;
        }
    }
    for (;;) {
        Download download(app, voice, source, part, offset);
        QWISP_TRY_ASSIGN(Download::End end, download.run());
        if (end == Download::End::Complete) {
            break;
        }
        if (offset == 0) {
            return support::err("model download failed: the server sent only part of the model");
        }
        // The server would not continue this partial file: ask for the whole model once.
        platform::remove_file(part);
        offset = 0;
    }
    QWISP_TRY_ASSIGN(std::string digest, file_sha256_hex(part));
    if (!digest_matches(digest, source.sha256)) {
        platform::remove_file(part);
        return support::err("downloaded model failed SHA-256 check");
    }
    if (platform::replace_file(part, path) != 0) {
        return support::err("the downloaded model could not be moved into place: " + errno_text());
    }
    if (auto st = platform::file_stamp(path, platform::Links::DoNotFollow)) {
        record_checked(path, source.sha256, *st);
    }
    report_model_ready(app, voice);
    return path;
}

}  // namespace

}  // namespace voice::model
