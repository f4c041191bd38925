#pragma once
// The request body of one batch and the guard that keeps secrets out of it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/secret_mask.h"

namespace log_upload {

inline constexpr const char* kAppVersion = "0.2.654";
inline constexpr const char* kModVersion = "0.5.1";

// {app_version, device_id, device_name, entries, mod_version}; every entry stamped.
nlohmann::json build_batch_payload(const std::string& device_id, const std::string& device_name,
                                   const std::string& app_version,
                                   std::vector<nlohmann::json> entries);
// Every text at any depth redacted; member names untouched.
nlohmann::json redact_value(nlohmann::json value);
// Every text at any depth with the stored values masked, and nothing else changed.
nlohmann::json mask_value(nlohmann::json value);
// Redacted; an object gains the identity and version members it lacks.
nlohmann::json stamp_entry(nlohmann::json entry, const std::string& device_id,
                           const std::string& device_name, const std::string& app_version);
// The compact JSON text that is sent.
std::string serialize_payload(const nlohmann::json& body);

// The last check before anything leaves: a value must not hold the xAI key prefix (any case),
// the stored API key or the device token, in any form the mask knows (escaped, encoded, case,
// base64).
class SecretGuard {
  public:
    SecretGuard(const std::optional<std::string>& device_token,
                const std::optional<std::string>& api_key);
    // True when the value's compact JSON text must not be sent.
    bool refuses(const nlohmann::json& value) const;
    // True when the value's compact JSON text holds a secret. For the text before the pattern
    // redaction, which can replace the front of a secret and leave the rest unrecognisable.
    bool holds_secret(const nlohmann::json& value) const;

  private:
    bool holds_secret_text(const std::string& text) const;
    support::SecretMask forms_;
    // Secrets too short for the mask, raw and as JSON text shows them.
    std::vector<std::string> short_;
};

// The guard over one body, with the stored key read afresh.
bool payload_contains_secret(const nlohmann::json& body,
                             const std::optional<std::string>& device_token,
                             const std::function<std::optional<std::string>()>& load_api_key);
std::string refusing_secrets_error();

}  // namespace log_upload
