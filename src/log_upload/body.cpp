/*
 * Turns log entries into the JSON body of one upload batch and checks JSON values for secrets
 * before they are sent. build_batch_payload passes each entry through stamp_entry, which redacts
 * its texts and then adds the identity members. SecretGuard sorts its secrets once, in the
 * constructor, and afterwards searches the text that serialize_payload makes, so what it checks
 * has the same form as what serialize_payload gives for sending.
 */
#include "log_upload/body.h"

#include "event_log/event_log.h"

namespace log_upload {

// Recurses once per nesting level, so the caller must bound the depth. Children are moved out and
// assigned back, which avoids a deep copy at each level.
nlohmann::json redact_value(nlohmann::json value) {
    if (value.is_string()) {
        return redact_secrets(value.get_ref<const std::string&>());
    }
    if (value.is_array() || value.is_object()) {
        for (auto& item : value) {
            item = redact_value(std::move(item));
        }
    }
    return value;
}

nlohmann::json mask_value(nlohmann::json value) {
    if (value.is_string()) {
        support::secret_mask().apply(value.get_ref<std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) {
            item = mask_value(std::move(item));
        }
    }
    return value;
}

nlohmann::json stamp_entry(nlohmann::json entry, const std::string& device_id,
                           const std::string& device_name, const std::string& app_version) {
    // Redaction comes first, so the identity values added below go in as given, while members the
    // entry already had are redacted.
    entry = redact_value(std::move(entry));
    if (entry.is_object()) {
        auto add = [&](const char* key, const std::string& value) {
            // A member already present wins, even if it is null: an entry logged with its own
            // app_version keeps it.
            if (!entry.contains(key)) {
                entry[key] = value;
            }
        };
        add("device_id", device_id);
        add("device_name", device_name);
        add("app_version", app_version);
        add("mod_version", kModVersion);
    }
    return entry;
}

nlohmann::json build_batch_payload(const std::string& device_id, const std::string& device_name,
                                   const std::string& app_version,
                                   std::vector<nlohmann::json> entries) {
    nlohmann::json list = nlohmann::json::array();
    for (auto& e : entries) {
        list.push_back(stamp_entry(std::move(e), device_id, device_name, app_version));
    }
    return nlohmann::json{{"app_version", app_version},
                          {"device_id", device_id},
                          {"device_name", device_name},
                          {"entries", std::move(list)},
                          {"mod_version", kModVersion}};
}

std::string serialize_payload(const nlohmann::json& body) {
    // No indentation, and non-ASCII text stays as UTF-8. The replace handler turns invalid UTF-8
    // into U+FFFD; the default handler would throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SecretGuard::SecretGuard(const std::optional<std::string>& device_token,
                         const std::optional<std::string>& api_key) {
    for (const auto* secret : {&api_key, &device_token}) {
        // An empty secret must be skipped: find("") matches at once, so every value would be
        // refused. Those that forms_ does not take go on to the plain search.
        if (!*secret || (*secret)->empty() || forms_.add(**secret)) {
            continue;
        }
        short_.push_back(**secret);
        // Inside a JSON text a quotation mark, a reverse solidus or a control character shows
        // escaped, so the raw value would not be found there.
        std::string quoted = serialize_payload(nlohmann::json(**secret));
        // Drops the outer quotation marks. The secret a"b is dumped as "a\"b", giving a\"b, which
        // differs from the raw value, so both are kept.
        std::string escaped = quoted.substr(1, quoted.size() - 2);
        if (escaped != **secret) {
            short_.push_back(std::move(escaped));
        }
    }
}

bool SecretGuard::holds_secret_text(const std::string& text) const {
    // Applying the mask changes the text just when it finds one of its forms, so a difference
    // means a secret is there.
    if (forms_.applied(text) != text) {
        return true;
    }
    for (const auto& secret : short_) {
        if (text.find(secret) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool SecretGuard::holds_secret(const nlohmann::json& value) const {
    return holds_secret_text(serialize_payload(value));
}

bool SecretGuard::refuses(const nlohmann::json& value) const {
    std::string text = serialize_payload(value);
    return holds_key_prefix(text) || holds_secret_text(text);
}

bool payload_contains_secret(const nlohmann::json& body,
                             const std::optional<std::string>& device_token,
                             const std::function<std::optional<std::string>()>& load_api_key) {
    return SecretGuard(device_token, load_api_key()).refuses(body);
}

std::string refusing_secrets_error() {
    return "refusing to upload payload containing secrets";
}

}  // namespace log_upload
