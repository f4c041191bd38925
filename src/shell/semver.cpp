/*
 * Turns version text into a SemVer and ranks two of them. Parsing cuts off the build part, then
 * the pre-release part, and requires exactly three numbers in what is left. The comparison relies
 * on the parser's refusal of leading zeros in numeric pre-release identifiers.
 */
#include "shell/semver.h"

#include <algorithm>
#include <tuple>

namespace shell {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses "01" but takes "0". At most 19 digits are let through, and the largest such number is
// below 2^64, so the sum cannot overflow.
std::optional<uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) {
        return std::nullopt;
    }
    uint64_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and empty text gives one empty piece, which
// the callers' checks then refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t i = s.find(sep, start);
        out.push_back(
            s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
        if (i == std::string_view::npos) {
            return out;
        }
        start = i + 1;
    }
}

bool identifier_ok(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    // The build part goes first because it may itself hold a '-', as in "1.0.0+a-b", which is no
    // pre-release.
    if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.')) {
            if (!identifier_ok(id)) {
                return std::nullopt;
            }
        }
        text = text.substr(0, plus);
    }
    SemVer v;
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) {
                return std::nullopt;
            }
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto parts = split(text, '.');
    if (parts.size() != 3) {
        return std::nullopt;
    }
    const auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
    if (!a || !b || !c) {
        return std::nullopt;
    }
    v.major = *a, v.minor = *b, v.patch = *c;
    return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) {
        return c;
    }
    // A release ranks above its pre-releases.
    if (pre.empty() || o.pre.empty()) {
        // For 1.0.0 against 1.0.0-rc this compares true with false, which is greater; two releases
        // come out equal.
        return pre.empty() <=> o.pre.empty();
    }
    for (size_t i = 0; i < std::min(pre.size(), o.pre.size()); ++i) {
        const bool na = all_digits(pre[i]), nb = all_digits(o.pre[i]);
        if (na && nb) {
            // Without leading zeros the longer number is the larger, so "9" ranks below "10" with
            // no conversion and no limit on digits.
            if (auto c = pre[i].size() <=> o.pre[i].size(); c != 0) {
                return c;
            }
        } else if (na != nb) {
            // A numeric identifier ranks below one with letters or hyphens: 1.0.0-1 comes before
            // 1.0.0-alpha.
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (auto c = pre[i].compare(o.pre[i]) <=> 0; c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal here, so the longer list wins: alpha comes before alpha.1.
    return pre.size() <=> o.pre.size();
}

}  // namespace shell
