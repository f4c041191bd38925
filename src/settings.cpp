// Placeholder bodies so that the library links while the module is written.
#include "settings.h"

namespace settings {
std::filesystem::path app_data_dir() { return "Dravex.qwisp"; }
AppPreferences default_preferences() { return {}; }
std::string default_voice_hotkey() { return "F9"; }
AppPreferences load_preferences() { return {}; }
support::Status save_preferences(const AppPreferences&) { return support::err("not built"); }
bool has_device_name() { return false; }
bool upload_enabled() { return true; }
bool voice_auto_send() { return false; }
support::Status save_device_name(const std::string&) { return support::err("not built"); }
support::Status set_upload_endpoint(const std::string&) { return support::err("not built"); }
support::Status set_upload_enabled(bool) { return support::err("not built"); }
support::Status set_voice_hotkey(const std::string&) { return support::err("not built"); }
support::Status set_voice_auto_send(bool) { return support::err("not built"); }
std::optional<std::string> load_api_key() { return std::nullopt; }
support::Status save_api_key(const std::string&) { return support::err("not built"); }
std::optional<std::string> load_device_token() { return std::nullopt; }
support::Status save_device_token(const std::string&) { return support::err("not built"); }
bool device_token_configured() { return false; }
ProvisioningReport apply_pending_provisioning() { return {}; }
void migrate_legacy_api_key() {}
}  // namespace settings
