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
    // shows wherever the value starts within a larger base64 text, also broken into lines. False,
    // and nothing added, for a value of fewer than kMinSecretChars characters.
    bool add(std::string_view value);
    // Replaces every stretch of text that spells a known form by "[REDACTED]" (overlapping ones
    // as one): the form's characters each as they are, escaped as JSON does (\uXXXX, \" and the
    // like, also escaped again), URL-encoded (%XX, "+" for a space, also encoded again), or
    // JSON-escaped then URL-encoded. Time linear in the text's length, whatever its bytes.
    void apply(std::string& text) const;
    std::string applied(std::string_view text) const;
    // Tests only: forgets every value.
    void forget_all();

  private:
    struct Form {
        std::string bytes;
        bool base64 = false;  // may be broken by line feeds
    };
    // Byte a or byte b leads to state `to`.
    struct Edge {
        unsigned char a = 0, b = 0;
        uint32_t to = 0;
    };
    // One automaton for every spelling of every form, run over the text once.
    struct Known {
        std::vector<Form> forms;
        // State s's byte edges are edges[edge_at[s] .. edge_at[s + 1]), its empty moves likewise.
        std::vector<uint32_t> edge_at;
        std::vector<Edge> edges;
        std::vector<uint32_t> empty_at;
        std::vector<uint32_t> empty;
        uint32_t accept = 0;
        // For each byte, the states of the forms' beginnings whose spellings may start with it.
        std::array<std::vector<uint32_t>, 256> by_start;
    };
    static std::shared_ptr<const Known> compile(std::vector<Form> forms);

    mutable std::mutex m_;
    std::shared_ptr<const Known> known_ = std::make_shared<const Known>();
};

// The program's mask.
SecretMask& secret_mask();

}  // namespace support
