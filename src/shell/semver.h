#pragma once
// Semantic versions: MAJOR.MINOR.PATCH with an optional pre-release and build part.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers; empty for a release

    // Build metadata is ignored, as precedence rules say.
    std::strong_ordering operator<=>(const SemVer& o) const;
    bool operator==(const SemVer& o) const { return (*this <=> o) == 0; }
};

std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace shell
