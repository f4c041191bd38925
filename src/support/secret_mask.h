#pragma once
// The exact secret values that no line this program writes may hold. The application log and
// the event log pass every line through it; the settings module tells it every value it sees.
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
    // may still stand in text made while it was in use. False, and nothing added, for a value of
    // fewer than kMinSecretChars characters.
    bool add(std::string_view value);
    // Replaces every known value by "[REDACTED]": as it is, and with any of its characters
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
    mutable std::mutex m_;
    // Longest first, so that a value holding another goes whole.
    std::shared_ptr<const std::vector<Value>> values_ =
        std::make_shared<const std::vector<Value>>();
};

// The program's mask.
SecretMask& secret_mask();

}  // namespace support
