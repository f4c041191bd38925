#pragma once
// Local data: the data folder, preferences.json, the two secrets, the installer hand-off import and
// the legacy API-key move.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "settings/secrets.h"  // IWYU pragma: export
#include "support/clock.h"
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
// Never fails; replaces a missing or damaged file with fresh defaults (a new device_id). A file
// that is there but cannot be read (or keeps changing while it is read) is left alone, and this
// run's defaults stand in for it.
AppPreferences load_preferences();
// The same, but none while the file cannot be read: the user's choices are not known.
std::optional<AppPreferences> load_user_preferences();
support::Status save_preferences(const AppPreferences& prefs);
// The exact bytes save_preferences writes.
std::string serialize_preferences(const AppPreferences& prefs);

bool has_device_name();
bool upload_enabled();  // false while the user's choice cannot be read
bool voice_auto_send();

support::Status save_device_name(const std::string& name);
support::Status set_upload_endpoint(const std::string& endpoint);
support::Status set_upload_enabled(bool enabled);
support::Status set_voice_hotkey(const std::string& key);
support::Status set_voice_auto_send(bool enabled);

// Secrets: read anew at every use; none when missing, empty or unreadable. The process-wide
// store behind these is settings::SecretStore (settings/secrets.h).
std::optional<std::string> load_api_key();
support::Status save_api_key(const std::string& key);
std::optional<std::string> load_device_token();
// Also switches log upload on and wakes the uploader.
support::Status save_device_token(const std::string& token);
bool device_token_configured();  // remembered after the first answer
std::optional<std::string> memory_keyring_get(const std::string& account);
support::Status memory_keyring_set(const std::string& account, const std::string& value);

struct ProvisioningResult {
    std::optional<std::string> first_error;
    bool token_imported = false;
    bool name_imported = false;
    bool auto_send_enabled = false;
};
using ProvisioningReport = ProvisioningResult;
// Imports the setup program's hand-off files from the data folder's "provision" folder.
ProvisioningResult apply_pending_provisioning();

// Moves a grokApiKey left in the in-game mod's config files into the credential store.
void migrate_legacy_api_key();

namespace test_hooks {
// Tests only: for the object's life, the clock that tells whether a file's stamp is old enough
// to be trusted.
class ScopedClock {
  public:
    explicit ScopedClock(const support::Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

// Tests only: for the object's life, pause(length) runs in place of each pause between two reads
// of a file that does not parse.
class ScopedRereadPause {
  public:
    explicit ScopedRereadPause(std::function<void(std::chrono::milliseconds)> pause);
    ~ScopedRereadPause();
    ScopedRereadPause(const ScopedRereadPause&) = delete;
    ScopedRereadPause& operator=(const ScopedRereadPause&) = delete;
};
}  // namespace test_hooks

}  // namespace settings
