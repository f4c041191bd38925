#include "support/secret_mask.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "support/text.h"

namespace support {

namespace {

constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

char short_escape_of(char32_t c) {
    switch (c) {
        case U'\n':
            return 'n';
        case U'\r':
            return 'r';
        case U'\t':
            return 't';
        case U'\b':
            return 'b';
        case U'\f':
            return 'f';
        default:
            return 0;
    }
}

// Builds the automaton: states with byte edges and empty moves. Each spelling function adds the
// ways to spell one thing from state `from` and returns the state where they all end.
class Builder {
  public:
    struct Edge {
        unsigned char a, b;
        uint32_t to;
    };

    uint32_t state() {
        edges_.emplace_back();
        empty_.emplace_back();
        return static_cast<uint32_t>(edges_.size() - 1);
    }
    void edge(uint32_t from, unsigned char a, unsigned char b, uint32_t to) {
        edges_[from].push_back({a, b, to});
    }
    void move(uint32_t from, uint32_t to) { empty_[from].push_back(to); }

    // A hex digit of the given value, in either case.
    void hex(uint32_t from, unsigned nibble, uint32_t to) {
        const char digit = "0123456789abcdef"[nibble & 0xF];
        edge(from, static_cast<unsigned char>(digit),
             static_cast<unsigned char>(digit >= 'a' ? digit - 'a' + 'A' : digit), to);
    }

    // One byte as it is or URL-encoded: "%XX", its "%" itself encoded any number of times
    // ("%25XX", "%2525XX"), and a space also as "+" (and that encoded).
    uint32_t url_byte(uint32_t from, unsigned char b) {
        const uint32_t end = state();
        edge(from, b, b, end);
        const uint32_t percent = state();
        edge(from, '%', '%', percent);
        const uint32_t two = state();
        edge(percent, '2', '2', two);
        edge(two, '5', '5', percent);
        const uint32_t high = state();
        hex(percent, b >> 4, high);
        hex(high, b & 0xF, end);
        if (b == ' ') {
            edge(from, '+', '+', end);
            const uint32_t plus = state();
            edge(percent, '2', '2', plus);
            edge(plus, 'b', 'B', end);
        }
        return end;
    }

    // One or more backslashes, each possibly URL-encoded: a JSON escape's, escaped again.
    uint32_t backslashes(uint32_t from) {
        const uint32_t loop = state();
        move(from, loop);
        const uint32_t end = url_byte(loop, '\\');
        move(end, loop);
        return end;
    }

    // "uXXXX" after the backslashes, for one UTF-16 code unit.
    uint32_t u_escape(uint32_t from, unsigned unit) {
        uint32_t at = state();
        edge(from, 'u', 'U', at);
        for (int shift = 12; shift >= 0; shift -= 4) {
            const uint32_t next = state();
            hex(at, (unit >> shift) & 0xF, next);
            at = next;
        }
        return at;
    }

    // One character in every spelling.
    uint32_t character(uint32_t from, std::string_view bytes, char32_t code) {
        const uint32_t begin = state();
        move(from, begin);
        const uint32_t end = state();
        uint32_t at = begin;
        for (char b : bytes) {
            at = url_byte(at, static_cast<unsigned char>(b));
        }
        move(at, end);
        if (code == kNotUtf8) {
            return end;
        }
        const uint32_t escaped = backslashes(begin);
        if (code == U'\\') {
            move(escaped, end);
        } else if (code < 0x80) {
            move(url_byte(escaped, static_cast<unsigned char>(code)), end);  // \" \/
        }
        if (const char letter = short_escape_of(code)) {
            const uint32_t after = state();
            edge(escaped, static_cast<unsigned char>(letter), static_cast<unsigned char>(letter),
                 after);
            move(after, end);
        }
        if (code <= 0xFFFF) {
            move(u_escape(escaped, code), end);
        } else {
            const char32_t c = code - 0x10000;
            const uint32_t high = u_escape(escaped, 0xD800 + (c >> 10));
            move(u_escape(backslashes(high), 0xDC00 + (c & 0x3FF)), end);
        }
        return end;
    }

    // Any number of line breaks: raw, JSON-escaped or URL-encoded.
    uint32_t line_breaks(uint32_t from) {
        const uint32_t loop = state();
        move(from, loop);
        edge(loop, '\n', '\r', loop);
        const uint32_t escaped = state();
        edge(loop, '\\', '\\', escaped);
        edge(escaped, '\\', '\\', escaped);
        edge(escaped, 'n', 'r', loop);
        const uint32_t percent = state();
        edge(loop, '%', '%', percent);
        const uint32_t zero = state();
        edge(percent, '0', '0', zero);
        edge(zero, 'a', 'A', loop);
        edge(zero, 'd', 'D', loop);
        return loop;
    }

    std::vector<std::vector<Edge>> edges_;
    std::vector<std::vector<uint32_t>> empty_;
};

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The base64 characters that the value's bytes alone decide when they start `lead` bytes into a
// three-byte group of a larger encoded text: the characters at either end that share bits with
// the bytes around it are left out.
std::string base64_inner(std::string_view value, size_t lead, std::string_view alphabet) {
    std::string bytes(lead, '\0');
    bytes.append(value);
    bytes.resize((bytes.size() + 2) / 3 * 3, '\0');
    std::string chars;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j) {
            group = group << 8 | static_cast<unsigned char>(bytes[i + j]);
        }
        for (int shift = 18; shift >= 0; shift -= 6) {
            chars.push_back(alphabet[(group >> shift) & 0x3F]);
        }
    }
    const size_t first = (8 * lead + 5) / 6;
    const size_t end = 8 * (lead + value.size()) / 6;
    return chars.substr(first, end - first);
}

// The value and the other forms it may take in text.
std::vector<std::pair<std::string, bool>> forms_of(std::string_view value) {
    std::vector<std::pair<std::string, bool>> forms{
        {std::string(value), false}, {to_upper(value), false}, {to_lower(value), false}};
    for (std::string_view alphabet : {kBase64, kBase64Url}) {
        for (size_t lead = 0; lead < 3; ++lead) {
            forms.emplace_back(base64_inner(value, lead, alphabet), true);
        }
    }
    return forms;
}

// Scratch space of one thread's runs, reused from line to line.
struct Run {
    struct Thread {
        uint32_t state;
        size_t start;
    };
    std::vector<uint64_t> seen;  // the step a state was last put on a list
    uint64_t step = 0;
    std::vector<Thread> now, next;
    std::vector<uint32_t> stack;
};

}  // namespace

std::shared_ptr<const SecretMask::Known> SecretMask::compile(std::vector<Form> forms) {
    Builder b;
    const uint32_t accept = b.state();
    std::vector<uint32_t> beginnings;
    for (const Form& form : forms) {
        const uint32_t begin = b.state();
        beginnings.push_back(begin);
        uint32_t at = begin;
        size_t i = 0;
        while (i < form.bytes.size()) {
            if (form.base64 && i != 0) {
                at = b.line_breaks(at);
            }
            const size_t first = i;
            char32_t code = next_code_point(form.bytes, i);
            const std::string_view bytes(form.bytes.data() + first, i - first);
            if (code == 0xFFFD && bytes != "\xEF\xBF\xBD") {
                code = kNotUtf8;
            }
            at = b.character(at, bytes, code);
        }
        b.move(at, accept);
    }

    auto known = std::make_shared<Known>();
    known->forms = std::move(forms);
    known->accept = accept;
    const size_t states = b.edges_.size();
    known->edge_at.reserve(states + 1);
    known->empty_at.reserve(states + 1);
    for (size_t s = 0; s < states; ++s) {
        known->edge_at.push_back(static_cast<uint32_t>(known->edges.size()));
        for (const auto& e : b.edges_[s]) {
            known->edges.push_back({e.a, e.b, e.to});
        }
        known->empty_at.push_back(static_cast<uint32_t>(known->empty.size()));
        known->empty.insert(known->empty.end(), b.empty_[s].begin(), b.empty_[s].end());
    }
    known->edge_at.push_back(static_cast<uint32_t>(known->edges.size()));
    known->empty_at.push_back(static_cast<uint32_t>(known->empty.size()));

    // The bytes each beginning may be spelled from: those on the edges its empty moves reach.
    for (const uint32_t begin : beginnings) {
        std::vector<bool> reached(states, false);
        std::array<bool, 256> starts{};
        std::vector<uint32_t> stack{begin};
        reached[begin] = true;
        while (!stack.empty()) {
            const uint32_t s = stack.back();
            stack.pop_back();
            for (uint32_t e = known->edge_at[s]; e < known->edge_at[s + 1]; ++e) {
                starts[known->edges[e].a] = starts[known->edges[e].b] = true;
            }
            for (uint32_t e = known->empty_at[s]; e < known->empty_at[s + 1]; ++e) {
                if (!reached[known->empty[e]]) {
                    reached[known->empty[e]] = true;
                    stack.push_back(known->empty[e]);
                }
            }
        }
        for (size_t c = 0; c < 256; ++c) {
            if (starts[c]) {
                known->by_start[c].push_back(begin);
            }
        }
    }
    return known;
}

bool SecretMask::add(std::string_view value) {
    if (code_point_count(value) < kMinSecretChars) {
        return false;
    }
    std::lock_guard g(m_);
    std::vector<Form> forms = known_->forms;
    bool added = false;
    for (auto& [bytes, base64] : forms_of(value)) {
        if (std::none_of(forms.begin(), forms.end(),
                         [&](const Form& f) { return f.bytes == bytes && f.base64 == base64; })) {
            forms.push_back({std::move(bytes), base64});
            added = true;
        }
    }
    if (added) {
        known_ = compile(std::move(forms));
    }
    return true;
}

void SecretMask::forget_all() {
    std::lock_guard g(m_);
    known_ = std::make_shared<const Known>();
}

void SecretMask::apply(std::string& text) const {
    std::shared_ptr<const Known> known;
    {
        std::lock_guard g(m_);
        known = known_;
    }
    if (known->forms.empty()) {
        return;
    }
    // Every state is on a list at most once per step, reached first from the earliest start; so
    // a step costs at most the automaton's size, and each end of a spelling is known with the
    // earliest start of any spelling that ends there.
    thread_local Run run;
    const size_t states = known->edge_at.size() - 1;
    if (run.seen.size() < states) {
        run.seen.assign(states, 0);
        run.step = 0;
    }
    run.now.clear();
    run.next.clear();
    std::vector<std::pair<size_t, size_t>> spans;  // to mask, apart and in order

    auto put = [&](std::vector<Run::Thread>& list, uint32_t state, size_t start, size_t at) {
        run.stack.clear();
        run.stack.push_back(state);
        while (!run.stack.empty()) {
            const uint32_t s = run.stack.back();
            run.stack.pop_back();
            if (run.seen[s] == run.step) {
                continue;
            }
            run.seen[s] = run.step;
            if (s == known->accept) {
                // [start, at) ends the spans it overlaps with.
                size_t from = start;
                while (!spans.empty() && spans.back().second > from) {
                    from = std::min(from, spans.back().first);
                    spans.pop_back();
                }
                spans.emplace_back(from, at);
                continue;
            }
            if (known->edge_at[s] != known->edge_at[s + 1]) {
                list.push_back({s, start});
            }
            for (uint32_t e = known->empty_at[s + 1]; e > known->empty_at[s]; --e) {
                run.stack.push_back(known->empty[e - 1]);
            }
        }
    };

    ++run.step;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (run.now.empty()) {
            if (known->by_start[c].empty()) {
                continue;
            }
            ++run.step;  // a list of its own
        }
        for (const uint32_t begin : known->by_start[c]) {
            put(run.now, begin, i, i);
        }
        ++run.step;
        run.next.clear();
        for (const auto& t : run.now) {
            for (uint32_t e = known->edge_at[t.state]; e < known->edge_at[t.state + 1]; ++e) {
                const Edge& edge = known->edges[e];
                if (edge.a == c || edge.b == c) {
                    put(run.next, edge.to, t.start, i + 1);
                }
            }
        }
        std::swap(run.now, run.next);
    }
    if (spans.empty()) {
        return;
    }
    std::string out;
    size_t copied = 0;
    for (const auto& [from, to] : spans) {
        out.append(text, copied, from - copied);
        out.append(kRedacted);
        copied = to;
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

std::string SecretMask::applied(std::string_view text) const {
    std::string out(text);
    apply(out);
    return out;
}

SecretMask& secret_mask() {
    static SecretMask mask;
    return mask;
}

}  // namespace support
