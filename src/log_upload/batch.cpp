#include "log_upload/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "log_upload/cursor.h"
#include "log_upload/event_log.h"
#include "log_upload/redact.h"
#include "log_upload/tail_file.h"
#include "support/text.h"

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
            truncate_message_field(*value);
            out.batch.entries.push_back(std::move(*value));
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

void truncate_message_field(nlohmann::json& value) {
    if (!value.is_object()) {
        return;
    }
    auto it = value.find("message");
    if (it == value.end() || !it->is_string()) {
        return;
    }
    auto& text = it->get_ref<std::string&>();
    if (text.size() > kMessageLimit) {
        text = truncate_utf8(text, kMessageLimit);
    }
}

uint64_t count_queued_entries() {
    auto tail = read_tail(event_log_path(), load_cursor().byte_offset);
    if (!tail) {
        return 0;
    }
    uint64_t count = 0;
    std::string_view bytes = tail->bytes;
    std::string scratch;
    size_t pos = 0;
    for (size_t lf; (lf = bytes.find('\n', pos)) != std::string_view::npos; pos = lf + 1) {
        std::string_view text = decode_line(bytes.substr(pos, lf - pos), scratch);
        if (!is_blank(text) && is_entry(text)) {
            ++count;
        }
    }
    return count;
}

}  // namespace log_upload
