#pragma once
// The exact secret values that no line this program writes may hold. The application log and
// the event log pass every line through it; the settings module tells it every value it sees.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr std::string_view kRedacted = "[REDACTED]";
// A shorter value is no secret worth masking: masked character by character it would rewrite
// ordinary words. The settings module treats such a stored value as invalid.
inline constexpr size_t kMinSecretChars = 8;

class SecretMask {
  public:
    // Masks the value from now on for the rest of the run, also after it has been replaced: it
    // may still stand in text made while it was in use. Its other forms go with it: the whole
    // value upper-cased and lower-cased, and its base64 (standard and URL-safe alphabets), as it
    // shows wherever the value starts within a larger base64 text. False, and nothing added, for
    // a value of fewer than kMinSecretChars characters.
    bool add(std::string_view value);
    // Replaces every known form by "[REDACTED]": as it is, and with any of its characters
    // escaped as JSON does (\uXXXX, \" and the like, also escaped again) or URL-encoded (%XX).
    void apply(std::string& text) const;
    std::string applied(std::string_view text) const;
    // Tests only: forgets every value.
    void forget_all();

    // One character of a value: its code point (none for a byte that is not UTF-8) and bytes.
    struct Unit {
        char32_t code = 0;
        std::string bytes;
    };
    using Value = std::vector<Unit>;

  private:
    struct Known {
        // Longest first, so that a form holding another goes whole.
        std::vector<Value> forms;
        // For each byte, the forms (indices, in the order above) that may start with it in one
        // of their spellings.
        std::array<std::vector<uint32_t>, 256> by_start;
    };
    mutable std::mutex m_;
    std::shared_ptr<const Known> known_ = std::make_shared<const Known>();
};

// The program's mask.
SecretMask& secret_mask();

}  // namespace support
