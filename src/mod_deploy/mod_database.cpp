#include "mod_deploy/mod_database.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace mod_deploy {

namespace json = support::json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Where our mod's switch is, from the root.
constexpr std::string_view kActivePath[] = {"mods", "scenewright", "active"};

bool integer_fits(const json::View::Integer& n) {
    return !n.overflow && (!n.negative || n.magnitude <= (uint64_t{1} << 63));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// From a string's opening quote to right after its closing one, in a validated document.
size_t string_end(std::string_view doc, size_t open) {
    for (size_t i = open + 1;;) {
        const void* q = std::memchr(doc.data() + i, '"', doc.size() - i);
        if (q == nullptr) {
            return doc.size();
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(q) - doc.data());
        size_t backslashes = 0;
        while (doc[at - backslashes - 1] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return at + 1;
        }
        i = at + 1;
    }
}

// is_valid_utf8, with runs of ASCII (the bulk of a mod list) passed eight bytes at a time.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (i + 8 <= s.size()) {
            uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t start = i;
        const char32_t c = support::next_code_point(s, i);
        if (c == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
            return false;
        }
    }
    return true;
}

// How many bytes are '{' or '[', eight at a time: no fewer than the arrays and objects.
size_t brackets_in(std::string_view s) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
    size_t n = 0;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        // '[' is '{' without 0x20: a zero byte where either was.
        const uint64_t x = (word | 0x2020202020202020u) ^ 0x7B7B7B7B7B7B7B7Bu;
        const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7) >> 7;  // one bit per byte
        n += static_cast<size_t>(zero * 0x0101010101010101u >> 56);
    }
    for (; i < s.size(); ++i) {
        n += (s[i] | 0x20) == '{' ? 1 : 0;
    }
    return n;
}

// The shortest digits that read back to the same double, laid out as plain decimals for moderate
// exponents and in e-notation beyond, always recognisable as a float (100.0, 1.5, 1e-7, 1e16).
void append_float(std::string& out, double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    char digit_buf[32];
    size_t length = 0;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digit_buf[length++] = c;
        }
    }
    const std::string_view digits(digit_buf, length);
    std::string_view exp_text = sci.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') {
        exp_text.remove_prefix(1);
    }
    int exponent = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int n = static_cast<int>(length);
    const int point = exponent + 1;  // digits before the decimal point
    if (point >= n && point <= 16) {
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
}

size_t number_end(std::string_view doc, size_t i) {
    while (i < doc.size() && (is_digit(doc[i]) || doc[i] == '-' || doc[i] == '+' || doc[i] == '.' ||
                              doc[i] == 'e' || doc[i] == 'E')) {
        ++i;
    }
    return i;
}

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// A document that validate() accepted, with its arrays and objects found in one pass: where each
// ends, so that a reader steps over any of them without scanning it again. That costs two words
// per array or object; the values themselves are read from the text when they are written.
class DatabaseText {
  public:
    // A value: where it begins and ends, and for an array or object its number in the order they
    // open.
    struct Node {
        size_t begin = 0;
        size_t container = 0;
        size_t end = 0;
    };

    explicit DatabaseText(std::string_view doc) : doc_(doc) {
        // No more than its brackets, so that the outline is laid out once, never copied.
        containers_.reserve(brackets_in(doc));
        outline();
    }

    std::string_view text() const { return doc_; }
    Node root() const { return node(skip_ws(0), 0); }
    char lead(const Node& n) const { return doc_[n.begin]; }
    bool is_object(const Node& n) const { return lead(n) == '{'; }
    // Right after the first integer, in document order, that neither 64 bits nor a double hold.
    std::optional<size_t> number_out_of_range() const { return number_out_of_range_; }

    std::string_view raw(const Node& n) const { return doc_.substr(n.begin, n.end - n.begin); }

    // fn(key_begin, key_end, value) for each member in document order, repeats kept; the key as
    // written, quotes included.
    template <class Fn>
    void for_each_member(const Node& object, Fn&& fn) const {
        size_t i = skip_ws(object.begin + 1);
        size_t child = object.container + 1;
        while (doc_[i] == '"') {
            const size_t key_end = string_end(doc_, i);
            const Node value = node(skip_ws(skip_ws(key_end) + 1), child);
            if (lead(value) == '{' || lead(value) == '[') {
                child = containers_[child].next;
            }
            fn(i, key_end, value);
            i = skip_ws(value.end);
            if (doc_[i] != ',') {
                return;
            }
            i = skip_ws(i + 1);
        }
    }

    template <class Fn>
    void for_each_item(const Node& array, Fn&& fn) const {
        size_t i = skip_ws(array.begin + 1);
        size_t child = array.container + 1;
        while (doc_[i] != ']') {
            const Node item = node(i, child);
            if (lead(item) == '{' || lead(item) == '[') {
                child = containers_[child].next;
            }
            fn(item);
            i = skip_ws(item.end);
            if (doc_[i] != ',') {
                return;
            }
            i = skip_ws(i + 1);
        }
    }

    // A key as written (quotes included), decoded: a view of the text when it holds no escape,
    // else decoded into scratch.
    std::string_view key(size_t begin, size_t end, std::string& scratch) const {
        const std::string_view raw = doc_.substr(begin, end - begin);
        if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) {
            return raw.substr(1, raw.size() - 2);
        }
        scratch = json::View::root(raw).string();
        return scratch;
    }

  private:
    struct Container {
        size_t end = 0;   // right after its closing bracket
        size_t next = 0;  // the number of the first array or object after it
    };

    Node node(size_t begin, size_t container) const {
        switch (doc_[begin]) {
            case '{':
            case '[':
                return {begin, container, containers_[container].end};
            case '"':
                return {begin, container, string_end(doc_, begin)};
            case 't':
            case 'n':
                return {begin, container, begin + 4};
            case 'f':
                return {begin, container, begin + 5};
            default:
                return {begin, container, number_end(doc_, begin)};
        }
    }

    size_t skip_ws(size_t i) const {
        while (i < doc_.size() && is_ws(doc_[i])) {
            ++i;
        }
        return i;
    }

    void outline() {
        std::vector<size_t> open;
        size_t i = 0;
        while (i < doc_.size()) {
            const char c = doc_[i];
            if (c == '"') {
                i = string_end(doc_, i);
            } else if (c == '{' || c == '[') {
                open.push_back(containers_.size());
                containers_.emplace_back();
                ++i;
            } else if (c == '}' || c == ']') {
                Container& closed = containers_[open.back()];
                open.pop_back();
                closed.end = i + 1;
                closed.next = containers_.size();
                ++i;
            } else if (c == '-' || is_digit(c)) {
                const size_t begin = i;
                i = number_end(doc_, i);
                check_range(doc_.substr(begin, i - begin), i);
            } else {
                ++i;
            }
        }
    }

    // The reader refuses floats out of range itself; 18 digits always fit.
    void check_range(std::string_view token, size_t end) {
        if (number_out_of_range_ || token.size() < 19 ||
            token.find_first_of(".eE") != std::string_view::npos) {
            return;
        }
        const json::View number = json::View::root(token);
        if (!integer_fits(number.integer()) && !std::isfinite(number.number())) {
            number_out_of_range_ = end;
        }
    }

    std::string_view doc_;
    std::vector<Container> containers_;
    std::optional<size_t> number_out_of_range_;
};

namespace {

using Node = DatabaseText::Node;

// Writes a document in the database's form straight from its text, switching our mod on as it
// passes. Each object's members are put in order by reference (key and value position), so beside
// the output it holds a few words per member of the objects being written. Given out in pieces,
// the output goes through one buffer used again and again: new pages cost a fault each, which
// is more than writing their bytes.
class DatabaseWriter {
  public:
    using Path = std::span<const std::string_view>;
    using Put = std::function<support::Status(std::string_view)>;

    // put: where each piece goes; none: the text is kept whole, for take().
    DatabaseWriter(const DatabaseText& doc, const Put* put) : doc_(doc), put_(put) {
        // Whole: room for the usual growth from a compact file; pages never written cost nothing.
        out_.reserve(put != nullptr ? kPiece + kPiece / 2 : doc.text().size() * 2 + 256);
    }

    support::Status write() {
        const Node root = doc_.root();
        value(root, 0, doc_.is_object(root) ? Path(kActivePath) : Path());
        out_ += '\n';
        if (put_ != nullptr) {
            flush();
        }
        return status_;
    }

    std::string take() { return std::move(out_); }

  private:
    static constexpr size_t kPiece = 64 * 1024;

    // key: decoded; a view of the text (between its quotes) when the text holds it as such.
    struct Member {
        uint64_t prefix = 0;  // the key's first eight bytes, big-endian: most comparisons end there
        std::string_view key;
        Node value;  // begin kMadeHere: made here, from the rest of the path
    };
    static constexpr size_t kMadeHere = SIZE_MAX;

    void piece_done() {
        if (put_ != nullptr && out_.size() >= kPiece) {
            flush();
        }
    }

    // After the first error nothing more is given out; the rest is still laid out, and dropped.
    void flush() {
        if (status_.ok()) {
            status_ = (*put_)(out_);
        }
        out_.clear();
    }

    void indent(size_t n) {
        static constexpr std::string_view kSpaces = "                                ";
        for (; n > kSpaces.size(); n -= kSpaces.size()) {
            out_ += kSpaces;
        }
        out_ += kSpaces.substr(0, n);
    }

    bool in_text(std::string_view key) const {
        const std::string_view text = doc_.text();
        return key.data() >= text.data() && key.data() < text.data() + text.size();
    }

    static uint64_t prefix_of(std::string_view key) {
        uint64_t prefix = 0;
        for (size_t i = 0; i < 8; ++i) {
            prefix = prefix << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
        }
        return prefix;
    }

    // path: the keys still to follow below v to the switch (none: v is left as it is).
    void value(const Node& v, size_t depth, Path path) {
        switch (doc_.lead(v)) {
            case '{':
                object(v, depth, path);
                return;
            case '[':
                array(v, depth);
                return;
            case '"': {
                const std::string_view raw = doc_.raw(v);
                if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) {
                    out_ += raw;  // already as quote() writes it: valid UTF-8, no controls
                } else {
                    out_ += json::quote(json::View::root(raw).string());
                }
                return;
            }
            case 't':
            case 'f':
            case 'n':
                out_ += doc_.raw(v);
                return;
            default:
                number(doc_.raw(v));
                return;
        }
    }

    void number(std::string_view token) {
        const bool is_float = token.find_first_of(".eE") != std::string_view::npos;
        if (!is_float && token.size() < 19) {
            out_ += token;  // fits 64 bits
            return;
        }
        const json::View number = json::View::root(token);
        if (!is_float && integer_fits(number.integer())) {
            out_ += token;
        } else {
            append_float(out_, number.number());
        }
    }

    void array(const Node& v, size_t depth) {
        bool first = true;
        doc_.for_each_item(v, [&](const Node& item) {
            out_ += first ? "[\n" : ",\n";
            first = false;
            indent(depth * 2 + 2);
            value(item, depth + 1, {});
            piece_done();
        });
        if (first) {
            out_ += "[]";
            return;
        }
        out_ += '\n';
        indent(depth * 2);
        out_ += ']';
    }

    void object(const Node& v, size_t depth, Path path) {
        if (members_.size() <= depth) {
            members_.resize(depth + 1);
        }
        std::vector<Member>& ms = members_[depth];
        ms.clear();
        // A large object (the mod list) is counted first, so that its members are laid out once
        // rather than copied as the vector grows.
        if (v.end - v.begin > 64 * 1024) {
            size_t count = 0;
            doc_.for_each_member(v, [&](size_t, size_t, const Node&) { ++count; });
            ms.reserve(count + 1);
        }
        doc_.for_each_member(v, [&](size_t key_begin, size_t key_end, const Node& value) {
            std::string_view key = doc_.key(key_begin, key_end, scratch_);
            if (!in_text(key)) {
                key = escaped_keys_.emplace_back(scratch_);
            }
            ms.push_back({prefix_of(key), key, value});
        });
        // A shorter key reads as padded with zero bytes, so unequal prefixes order as the keys do.
        // Repeats stay in document order, without the buffer a stable sort would take.
        const auto by_key = [](const Member& a, const Member& b) {
            if (a.prefix != b.prefix) {
                return a.prefix < b.prefix;
            }
            const int c = a.key.compare(b.key);
            return c != 0 ? c < 0 : a.value.begin < b.value.begin;
        };
        if (!std::is_sorted(ms.begin(), ms.end(), by_key)) {
            std::sort(ms.begin(), ms.end(), by_key);
        }
        // The last of each run of one key stays.
        size_t kept = 0;
        for (size_t i = 0; i < ms.size(); ++i) {
            if (i + 1 < ms.size() && ms[i + 1].prefix == ms[i].prefix &&
                ms[i + 1].key == ms[i].key) {
                continue;
            }
            ms[kept++] = ms[i];
        }
        ms.resize(kept);
        size_t on_path = SIZE_MAX;  // the member that leads to, or is, our mod's switch
        if (!path.empty()) {
            auto it =
                std::lower_bound(ms.begin(), ms.end(), path.front(),
                                 [](const Member& m, std::string_view key) { return m.key < key; });
            if (it == ms.end() || it->key != path.front()) {
                it = ms.insert(it, Member{prefix_of(path.front()), path.front(), {kMadeHere, 0}});
            } else if (path.size() == 1 || !doc_.is_object(it->value)) {
                it->value.begin = kMadeHere;
            }
            on_path = static_cast<size_t>(it - ms.begin());
        }
        if (ms.empty()) {
            out_ += "{}";
            return;
        }
        out_ += "{\n";
        // By index: writing a member may grow members_ and move this vector.
        for (size_t i = 0;; ++i) {
            const Member m = members_[depth][i];
            indent(depth * 2 + 2);
            if (in_text(m.key)) {
                out_ += std::string_view(m.key.data() - 1, m.key.size() + 2);
            } else {
                out_ += json::quote(m.key);
            }
            out_ += ": ";
            if (m.value.begin == kMadeHere) {
                made(path.subspan(1), depth + 1);
            } else {
                value(m.value, depth + 1, i == on_path ? path.subspan(1) : Path());
            }
            piece_done();
            if (i + 1 == members_[depth].size()) {
                break;
            }
            out_ += ",\n";
        }
        out_ += '\n';
        indent(depth * 2);
        out_ += '}';
    }

    // What the rest of the path makes where nothing of it was: objects down to the switch.
    void made(Path path, size_t depth) {
        if (path.empty()) {
            out_ += "true";
            return;
        }
        out_ += "{\n";
        indent(depth * 2 + 2);
        out_ += json::quote(path.front());
        out_ += ": ";
        made(path.subspan(1), depth + 1);
        out_ += '\n';
        indent(depth * 2);
        out_ += '}';
    }

    const DatabaseText& doc_;
    const Put* put_;
    support::Status status_;
    std::string out_;
    std::vector<std::vector<Member>> members_;  // per depth, reused from object to object
    std::string scratch_;
    std::deque<std::string> escaped_keys_;  // decoded keys that are not in the text as such
};

// The document read as the database is read: UTF-8, one byte-order mark dropped, valid JSON
// without numbers that could not be written back.
support::Result<std::unique_ptr<DatabaseText>> checked_document(std::string_view text) {
    if (!valid_utf8(text)) {
        return support::err("stream did not contain valid UTF-8");
    }
    if (text.substr(0, kBom.size()) == kBom) {
        text.remove_prefix(kBom.size());
    }
    if (auto e = json::validate(text)) {
        return support::err(e->describe());
    }
    auto doc = std::make_unique<DatabaseText>(text);
    if (auto end = doc->number_out_of_range()) {
        return support::err(
            json::ParseError{"number out of range", json::position_at(text, *end)}.describe());
    }
    return doc;
}

}  // namespace

support::Result<std::string> activated_database(std::string_view text) {
    QWISP_TRY_ASSIGN(const auto doc, checked_document(text));
    DatabaseWriter writer(*doc, nullptr);
    QWISP_TRY(writer.write());
    return writer.take();
}

support::Result<CheckedDatabase> CheckedDatabase::check(std::string_view text) {
    QWISP_TRY_ASSIGN(auto doc, checked_document(text));
    return CheckedDatabase(std::move(doc));
}

CheckedDatabase::CheckedDatabase(std::unique_ptr<DatabaseText> doc) : doc_(std::move(doc)) {}
CheckedDatabase::CheckedDatabase(CheckedDatabase&&) noexcept = default;
CheckedDatabase& CheckedDatabase::operator=(CheckedDatabase&&) noexcept = default;
CheckedDatabase::~CheckedDatabase() = default;

bool CheckedDatabase::switches_on() const {
    return doc_->is_object(doc_->root());
}

support::Status CheckedDatabase::write(
    const std::function<support::Status(std::string_view)>& put) const {
    return DatabaseWriter(*doc_, &put).write();
}

bool database_file_says_active(const std::filesystem::path& db_file) {
    auto text = platform::read_file(db_file);
    if (!text) {
        return false;
    }
    auto checked = checked_document(*text);
    if (!checked) {
        return false;
    }
    const DatabaseText& doc = **checked;
    Node at = doc.root();
    std::string scratch;
    for (std::string_view key : kActivePath) {
        if (!doc.is_object(at)) {
            return false;
        }
        // The last member of that key, as the database keeps it.
        std::optional<Node> found;
        doc.for_each_member(at, [&](size_t key_begin, size_t key_end, const Node& value) {
            if (doc.key(key_begin, key_end, scratch) == key) {
                found = value;
            }
        });
        if (!found) {
            return false;
        }
        at = *found;
    }
    return doc.lead(at) == 't';
}

}  // namespace mod_deploy
