#include "event_log/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/secret_mask.h"
#include "support/text.h"

namespace log_upload {
namespace {

// Unicode White_Space spelled out: PCRE2's \s also takes U+180E, which Unicode no longer counts.
#define QWISP_WS           \
    "\\t\\n\\x{0B}\\f\\r " \
    "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

struct Rule {
    const char* pattern;
    std::string_view replacement;
};

constexpr std::array<Rule, 6> kRules = {{
    {"(?i)xai-[A-Za-z0-9_-]+", "[REDACTED]"},
    {"sk-[A-Za-z0-9_-]+", "[REDACTED]"},
    {"(?i)Bearer[" QWISP_WS "]+[^" QWISP_WS "]+", "Bearer [REDACTED]"},
    {"(?i)[A-Za-z]:\\\\Users\\\\[^\\\\]+", "[REDACTED_PATH]"},
    {"/Users/[^/" QWISP_WS "]+", "[REDACTED_PATH]"},
    {"/home/[^/" QWISP_WS "]+", "[REDACTED_PATH]"},
}};

#undef QWISP_WS

class CompiledRules {
  public:
    CompiledRules() {
        for (size_t i = 0; i < kRules.size(); ++i) {
            int code = 0;
            PCRE2_SIZE at = 0;
            codes_[i] = pcre2_compile(
                reinterpret_cast<PCRE2_SPTR>(kRules[i].pattern), PCRE2_ZERO_TERMINATED,
                PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &at, nullptr);
            if (codes_[i] == nullptr) {
                std::fprintf(stderr, "valid regex: pattern %zu does not compile (error %d)\n", i,
                             code);
                std::abort();
            }
            // The interpreter remains the fallback when JIT is unavailable.
            pcre2_jit_compile(codes_[i], PCRE2_JIT_COMPLETE);
        }
    }
    CompiledRules(const CompiledRules&) = delete;
    CompiledRules& operator=(const CompiledRules&) = delete;
    ~CompiledRules() {
        for (auto* c : codes_) {
            pcre2_code_free(c);
        }
    }
    const pcre2_code* operator[](size_t i) const { return codes_[i]; }

  private:
    std::array<pcre2_code*, kRules.size()> codes_{};
};

const CompiledRules& rules() {
    static const CompiledRules compiled;
    return compiled;
}

int substitute(const pcre2_code* code, std::string_view subject, std::string_view replacement,
               uint32_t extra, std::string& out) {
    const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL |
                             PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | extra;
    // The output is rarely longer than the input; one retry with the reported size otherwise.
    PCRE2_SIZE size = subject.size() + 64;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.resize(size);
        PCRE2_SIZE len = size;
        int rc = pcre2_substitute(
            code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, nullptr,
            nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
        if (rc >= 0) {
            out.resize(len);
            return rc;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) {
            return rc;
        }
        size = len;
    }
    return PCRE2_ERROR_NOMEMORY;
}

}  // namespace

bool holds_key_prefix(std::string_view text) {
    // No character outside ASCII lower-cases to "x", "a", "i" or "-" (U+0130 gives "i" and a
    // combining dot), so ASCII lower-casing finds the prefix wherever the full Unicode mapping
    // would, at a fraction of its cost.
    return support::ascii_lower(text).find(kXaiKeyPrefix) != std::string::npos;
}

std::string redact_secrets(std::string_view text) {
    // The stored values first: a pattern may take the front of one and leave the rest, which
    // the mask would then no longer recognise.
    return redact_patterns(support::secret_mask().applied(text));
}

std::string redact_patterns(std::string_view text) {
    std::string current(text);
    std::string next;
    for (size_t i = 0; i < kRules.size(); ++i) {
        int rc = substitute(rules()[i], current, kRules[i].replacement, 0, next);
        if (rc < 0) {
            // A JIT stack or match limit; the interpreter has its own, far larger limits.
            rc = substitute(rules()[i], current, kRules[i].replacement, PCRE2_NO_JIT, next);
        }
        if (rc < 0) {
            // Never let text through unredacted.
            return "[REDACTED]";
        }
        if (rc > 0) {
            current.swap(next);
        }
    }
    return current;
}

std::optional<std::string> redacted_excerpt(std::string_view text) {
    std::string_view trimmed = support::trim_view(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return truncate_utf8(redact_secrets(trimmed), kExcerptLimit);
}

std::string truncate_utf8(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    size_t cut = limit > kTruncatedSuffix.size() ? limit - kTruncatedSuffix.size() : 0;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    std::string out(text.substr(0, cut));
    out += kTruncatedSuffix;
    return out;
}

}  // namespace log_upload
