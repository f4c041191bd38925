#pragma once
// Local data: the data folder, preferences.json, the two secrets, the installer hand-off import and
// the legacy API-key move.
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace settings {

struct AppPreferences {
    bool upload_enabled = true;
    std::string upload_endpoint;
    std::string device_id;
    std::string device_name;
    std::string voice_hotkey = "F9";
    bool voice_auto_send = false;
};

// The data folder, resolved anew at every call; creates nothing.
std::filesystem::path app_data_dir();

AppPreferences default_preferences();  // draws a new device_id
std::string default_voice_hotkey();    // "F9"
AppPreferences load_preferences();     // never fails; replaces a damaged file with fresh defaults
support::Status save_preferences(const AppPreferences& prefs);

bool has_device_name();
bool upload_enabled();
bool voice_auto_send();

support::Status save_device_name(const std::string& name);
support::Status set_upload_endpoint(const std::string& endpoint);
support::Status set_upload_enabled(bool enabled);
support::Status set_voice_hotkey(const std::string& key);
support::Status set_voice_auto_send(bool enabled);

// Secrets: read anew at every use; none when missing, empty or unreadable.
std::optional<std::string> load_api_key();
support::Status save_api_key(const std::string& key);
std::optional<std::string> load_device_token();
support::Status save_device_token(const std::string& token);
bool device_token_configured();

struct ProvisioningReport {
    bool device_token_imported = false;
    bool device_name_imported = false;
    bool voice_auto_send_imported = false;
    std::optional<std::string> first_error;
};
// Imports the setup program's hand-off files from the data folder's "provision" folder.
ProvisioningReport apply_pending_provisioning();

// Moves a grokApiKey left in the in-game mod's config files into the credential store.
void migrate_legacy_api_key();

}  // namespace settings
