#pragma once
// The exact secret values that no line this program writes may hold. The application log and
// the event log pass every line through it; the settings module keeps it up to date.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class SecretMask {
  public:
    // The value now held under a name ("xai_api_key", "device_token"); empty forgets it.
    void set(const std::string& name, const std::string& value);
    // Replaces every known value, as it is and in its JSON-escaped form, by "[REDACTED]".
    void apply(std::string& text) const;
    std::string applied(std::string_view text) const;

  private:
    mutable std::mutex m_;
    std::map<std::string, std::string> values_;
    // Longest first, so that a value holding another goes whole.
    std::shared_ptr<const std::vector<std::string>> forms_ =
        std::make_shared<const std::vector<std::string>>();
};

// The program's mask.
SecretMask& secret_mask();

}  // namespace support
