#include "settings/legacy_key.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "platform/fs.h"
#include "platform/known_folders.h"
#include "support/app_log.h"
#include "support/json_reader.h"
#include "support/text.h"
#include "support/utf16.h"

namespace settings {

namespace {

namespace json = support::json;

constexpr const char* kMember = "grokApiKey";
constexpr const char* kLogTarget = "app_lib::settings";
// The mod's settings are a few lines; a file past this is not read, so that none can take the
// program's memory.
constexpr uint64_t kMaxConfigBytes = 4 * 1024 * 1024;

std::optional<nlohmann::json> finite(double d) {
    if (!std::isfinite(d)) {
        return std::nullopt;
    }
    return nlohmann::json(d);
}

// Objects become key-sorted and a repeated key keeps its last value. A number no double can hold
// makes the file unreadable rather than silently rewritten.
std::optional<nlohmann::json> to_nlohmann(const json::Value& v) {
    switch (v.kind) {
        case json::Kind::Null:
            return nlohmann::json(nullptr);
        case json::Kind::Bool:
            return nlohmann::json(v.boolean);
        case json::Kind::Integer:
            if (v.integer_overflow) {
                return finite(v.number);
            }
            if (!v.negative) {
                return nlohmann::json(v.magnitude);
            }
            if (v.magnitude == 0) {
                return nlohmann::json(-0.0);
            }
            if (v.magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
                return nlohmann::json(static_cast<int64_t>(0 - v.magnitude));
            }
            return finite(v.number);
        case json::Kind::Float:
            return finite(v.number);
        case json::Kind::String:
            return nlohmann::json(v.text);
        case json::Kind::Array: {
            auto out = nlohmann::json::array();
            for (const auto& item : v.items) {
                auto converted = to_nlohmann(item);
                if (!converted) {
                    return std::nullopt;
                }
                out.push_back(std::move(*converted));
            }
            return out;
        }
        case json::Kind::Object: {
            auto out = nlohmann::json::object();
            for (const auto& [key, member] : v.members) {
                auto converted = to_nlohmann(member);
                if (!converted) {
                    return std::nullopt;
                }
                out[key] = std::move(*converted);
            }
            return out;
        }
    }
    return std::nullopt;
}

void migrate_one(const std::filesystem::path& file, SecretStore& secrets) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return;
    }
    auto read = platform::read_regular_file(file, kMaxConfigBytes);
    if (!read.ok()) {
        return;
    }
    if (read->over_limit) {
        support::log_warn(kLogTarget, "The mod's settings file " + support::path_to_utf8(file) +
                                          " is larger than " + std::to_string(kMaxConfigBytes) +
                                          " bytes; it is not looked at for an API key");
        return;
    }
    if (!support::is_valid_utf8(read->bytes)) {
        return;
    }
    json::Options options;
    options.skip_bom = true;
    auto parsed = json::parse(read->bytes, options);
    const auto* root = std::get_if<json::Value>(&parsed);
    if (root == nullptr || root->kind != json::Kind::Object) {
        return;
    }
    auto converted = to_nlohmann(*root);
    if (!converted) {
        return;
    }
    nlohmann::json& doc = *converted;
    auto it = doc.find(kMember);
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return;
    }
    const std::string file_key = it->get<std::string>();

    auto stored = secrets.load_api_key();
    if (!stored) {
        if (!secrets.save_api_key(file_key).ok()) {
            return;
        }
        stored = secrets.load_api_key();
        if (!stored) {
            return;
        }
    }
    // The store holds keys trimmed; comparing with the raw file key would leave a key with
    // surrounding spaces in the mod's file in clear text for ever.
    if (*stored != support::trim(file_key)) {
        return;
    }
    doc.erase(kMember);
    // Replaced whole, never rewritten in place: a crash must not leave the mod's settings empty.
    // A file the game holds open keeps the key in clear text until a later start, which the user
    // should hear of.
    if (auto st = platform::replace_file_atomic(
            file, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        !st.ok()) {
        support::log_warn(kLogTarget,
                          "The API key stays in the mod's settings file for now: " + st.error());
    }
}

}  // namespace

std::vector<std::filesystem::path> legacy_config_candidates() {
    std::vector<std::filesystem::path> out;
    if (auto docs = platform::known_folder(platform::KnownFolder::Documents)) {
        out.push_back(*docs / "Dravex.trek" / "settings" / "sceneWright_config.json");
    }
    if (auto local = platform::known_folder(platform::KnownFolder::LocalAppData)) {
        out.push_back(*local / "Dravex" / "Dravex.trek" / "current" / "settings" /
                      "sceneWright_config.json");
    }
    return out;
}

void migrate_legacy_api_key(const std::vector<std::filesystem::path>& candidates,
                            SecretStore& secrets) {
    for (const auto& file : candidates) {
        migrate_one(file, secrets);
    }
}

void migrate_legacy_api_key() {
    migrate_legacy_api_key(legacy_config_candidates(), secret_store());
}

}  // namespace settings
