// Masks texts of 16 KiB to 2 MiB of hostile and ordinary shapes and prints the time per KiB, for
// the stored-value mask alone and for the whole redaction of a line (mask, then the patterns).
// Time linear in the length shows as a flat column: the figure per KiB stays put as sizes grow.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "event_log/event_log.h"
#include "support/secret_mask.h"

namespace {

// A stored key holding the characters that escaping and encoding change, and a device token.
const std::string kKey = "xai-RT4stored+Key/5678=ab%cd\\EF\"gh";
const std::string kToken = "dvt_4f9a7c2e1b8d6f3a0c5e9b7d2a4f6c8e";

std::string repeat(const std::string& unit, size_t size) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size) {
        out += unit;
    }
    out.resize(size);
    return out;
}

std::string random_bytes(size_t size) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(byte(gen));
    }
    return out;
}

struct Shape {
    const char* name;
    std::function<std::string(size_t)> make;
};

// Best of a few runs, in microseconds per KiB.
double micros_per_kib(const std::string& text, const std::function<void(std::string&)>& mask) {
    const int runs = text.size() <= 256 * 1024 ? 5 : 2;
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        std::string copy = text;
        const auto start = std::chrono::steady_clock::now();
        mask(copy);
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best / (static_cast<double>(text.size()) / 1024.0);
}

}  // namespace

int main() {
    support::SecretMask mask;
    mask.add(kKey);
    mask.add(kToken);
    support::secret_mask().add(kKey);
    support::secret_mask().add(kToken);

    const std::vector<Shape> shapes = {
        {"backslashes", [](size_t n) { return repeat("\\", n); }},
        {"percent signs", [](size_t n) { return repeat("%", n); }},
        {"%25 runs", [](size_t n) { return repeat("%25", n); }},
        {"\\u00 runs", [](size_t n) { return repeat("\\u00", n); }},
        {"\\\\u005c runs", [](size_t n) { return repeat("\\\\u005", n); }},
        {"key prefix", [](size_t n) { return repeat("xai-", n); }},
        {"key but its last char",
         [](size_t n) { return repeat(kKey.substr(0, kKey.size() - 1), n); }},
        {"escaped key but last", [](size_t n) { return repeat("xai-RT4stored%2BKey\\/5678", n); }},
        {"whole keys", [](size_t n) { return repeat(kKey + " ", n); }},
        {"random bytes", random_bytes},
        {"prose", [](size_t n) { return repeat("spawn a red sports car next to the tree. ", n); }},
    };
    const std::vector<size_t> sizes = {16 * 1024, 64 * 1024, 256 * 1024, 1024 * 1024,
                                       2 * 1024 * 1024};

    const std::pair<const char*, std::function<void(std::string&)>> ways[] = {
        {"mask", [&](std::string& t) { mask.apply(t); }},
        {"redaction", [](std::string& t) { t = log_upload::redact_secrets(t); }},
    };
    for (const auto& [way, run] : ways) {
        std::printf("%s: microseconds per KiB\n%-24s", way, "shape");
        for (size_t size : sizes) {
            std::printf("%10zuK", size / 1024);
        }
        std::printf("\n");
        for (const auto& shape : shapes) {
            std::printf("%-24s", shape.name);
            for (size_t size : sizes) {
                std::printf("%11.1f", micros_per_kib(shape.make(size), run));
                std::fflush(stdout);
            }
            std::printf("\n");
        }
        std::printf("\n");
    }
    return 0;
}
