#include "log_upload/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "event_log/event_log.h"
#include "log_upload/cursor.h"
#include "log_upload/tail_file.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "support/text.h"
#include "support/utf16.h"

namespace log_upload {
namespace {

// Deeper lines are passed over: the body's writer and the redaction walk recurse.
constexpr int kMaxDepth = 128;

bool is_blank(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (!support::is_white_space(support::next_code_point(text, i))) {
            return false;
        }
    }
    return true;
}

bool nesting_within_limit(std::string_view text) {
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '[') +
                            std::count(text.begin(), text.end(), '{')) <= kMaxDepth) {
        return true;
    }
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// One line as UTF-8 text, invalid sequences replaced; `scratch` holds a repaired copy.
std::string_view decode_line(std::string_view raw, std::string& scratch) {
    if (support::is_valid_utf8(raw)) {
        return raw;
    }
    scratch = support::utf8_lossy(raw);
    return scratch;
}

// The JSON parser skips a byte-order mark silently; here it is not JSON white space.
bool parsable_shape(std::string_view text) {
    return text.substr(0, 3) != "\xEF\xBB\xBF" && nesting_within_limit(text);
}

std::optional<nlohmann::json> parse_entry(std::string_view text) {
    if (!parsable_shape(text)) {
        return std::nullopt;
    }
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

bool is_entry(std::string_view text) {
    return parsable_shape(text) && nlohmann::json::accept(text);
}

}  // namespace

TailBatchRead read_batch_in(std::string_view tail, uint64_t start, uint64_t offset,
                            uint64_t entry_limit, uint64_t byte_budget, bool more_follows) {
    TailBatchRead out;
    size_t pos = 0;
    uint64_t used = 0;
    std::string scratch;
    while (pos < tail.size()) {
        size_t lf = tail.find('\n', pos);
        if (lf == std::string_view::npos) {
            out.incomplete = more_follows;
            break;
        }
        std::string_view raw = tail.substr(pos, lf - pos);
        std::string_view text = decode_line(raw, scratch);
        if (is_blank(text)) {
            pos = lf + 1;
            continue;
        }
        if (out.batch.entries.size() >= entry_limit) {
            break;
        }
        uint64_t candidate = used + raw.size() + 1;
        if (!out.batch.entries.empty() && candidate > byte_budget) {
            break;
        }
        if (auto value = parse_entry(text)) {
            truncate_text_fields(*value);
            out.batch.entries.push_back(std::move(*value));
            out.batch.offsets.push_back(offset - start + (start + pos));
            used = candidate;
        }
        pos = lf + 1;
    }
    if (pos == tail.size() && more_follows) {
        out.incomplete = true;
    }
    out.batch.next_offset = offset - start + (start + pos);
    return out;
}

BatchRead read_batch(std::string_view log_bytes, uint64_t offset, uint64_t entry_limit,
                     uint64_t byte_budget) {
    uint64_t start = std::min<uint64_t>(offset, log_bytes.size());
    return read_batch_in(log_bytes.substr(start), start, offset, entry_limit, byte_budget, false)
        .batch;
}

void truncate_text_fields(nlohmann::json& value) {
    if (!value.is_object()) {
        return;
    }
    for (auto& member : value) {
        if (!member.is_string()) {
            continue;
        }
        auto& text = member.get_ref<std::string&>();
        if (text.size() > kTextFieldLimit) {
            text = truncate_utf8(text, kTextFieldLimit);
        }
    }
}

namespace {

// Counts the entries among the complete lines of a byte range read in pieces; `end` becomes the
// offset just after the last line feed seen.
class LineCounter {
  public:
    explicit LineCounter(uint64_t begin) : end(begin), pos_(begin) {}
    void feed(std::string_view chunk) {
        size_t at = 0;
        for (size_t lf; (lf = chunk.find('\n', at)) != std::string_view::npos; at = lf + 1) {
            std::string_view raw = chunk.substr(at, lf - at);
            if (!partial_.empty()) {
                partial_.append(raw);
                raw = partial_;
            }
            std::string_view text = decode_line(raw, scratch_);
            if (!is_blank(text) && is_entry(text)) {
                ++count;
            }
            pos_ += (lf - at) + 1;
            end = pos_;
            partial_.clear();
        }
        partial_.append(chunk.substr(at));
        pos_ += chunk.size() - at;
    }
    uint64_t count = 0;
    uint64_t end;

  private:
    uint64_t pos_;
    std::string partial_;
    std::string scratch_;
};

// Feeds [from, to) of the file to the counter; false on a read error.
bool count_range(int fd, uint64_t from, uint64_t to, LineCounter& counter) {
    constexpr size_t kChunk = 1 << 20;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    while (from < to) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, to - from));
        int64_t n = platform::read_at(fd, buf.get(), want, from);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        counter.feed(std::string_view(buf.get(), static_cast<size_t>(n)));
        from += static_cast<uint64_t>(n);
    }
    return true;
}

// The last count, so that the next one reads only what the cursor passed and what was appended
// since: the log is only ever appended to. A different file, or a shorter one, starts afresh.
struct CountMemo {
    bool valid = false;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t from = 0;  // the offset the count started at
    uint64_t to = 0;    // just after the last complete line counted
    uint64_t count = 0;
    std::string last_bytes;  // the bytes just before `to`, to notice a file replaced in place
};

constexpr uint64_t kMemoCheckBytes = 32;

std::string bytes_before(int fd, uint64_t end) {
    uint64_t begin = end > kMemoCheckBytes ? end - kMemoCheckBytes : 0;
    std::string out(static_cast<size_t>(end - begin), '\0');
    int64_t n = platform::read_at(fd, out.data(), out.size(), begin);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::mutex g_memo_mutex;
CountMemo g_memo;

}  // namespace

uint64_t count_queued_entries() {
    uint64_t offset = load_cursor().byte_offset;
    const std::filesystem::path log_path = event_log::event_log_path();
    const std::string path = support::path_to_utf8(log_path);
    platform::UniqueFd fd(platform::open_file_no_wait(log_path, O_RDONLY));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t start = std::min(offset, size);

    std::lock_guard g(g_memo_mutex);
    CountMemo& m = g_memo;
    bool reuse = m.valid && m.path == path && m.dev == st.st_dev && m.ino == st.st_ino &&
                 m.from <= start && start <= m.to && m.to <= size &&
                 bytes_before(fd.get(), m.to) == m.last_bytes;
    uint64_t passed = 0;
    if (reuse && start > m.from) {
        // The cursor must sit on a line boundary of the earlier count for it to split there.
        char before = 0;
        LineCounter skipped(m.from);
        reuse = platform::read_at(fd.get(), &before, 1, start - 1) == 1 && before == '\n' &&
                count_range(fd.get(), m.from, start, skipped) && skipped.end == start &&
                skipped.count <= m.count;
        passed = skipped.count;
    }
    uint64_t base = reuse ? m.count - passed : 0;
    uint64_t from = reuse ? m.to : start;
    LineCounter fresh(from);
    if (!count_range(fd.get(), from, size, fresh)) {
        m.valid = false;
        return 0;
    }
    m = CountMemo{true,  path,      st.st_dev,          st.st_ino,
                  start, fresh.end, base + fresh.count, bytes_before(fd.get(), fresh.end)};
    return m.count;
}

}  // namespace log_upload
