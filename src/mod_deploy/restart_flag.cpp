// Placeholder bodies so that callers link while the module is written.
#include "mod_deploy/restart_flag.h"

#include "settings.h"

namespace mod_deploy {
std::string restart_flag_text(const RestartFlag&) {
    return "";
}
support::Status RestartFlagFile::write() {
    return support::err("not built");
}
std::optional<RestartFlag> RestartFlagFile::read() const {
    return std::nullopt;
}
bool RestartFlagFile::exists() const {
    return false;
}
support::Status RestartFlagFile::clear() {
    return {};
}
void RestartFlagFile::notice_due(game_ready::GameReady&) {}
std::filesystem::path restart_flag_path() {
    return settings::app_data_dir() / "restart_dravex.flag";
}
support::Status write_restart_flag() {
    return RestartFlagFile(restart_flag_path()).write();
}
std::optional<RestartFlag> read_restart_flag() {
    return RestartFlagFile(restart_flag_path()).read();
}
bool restart_flag_exists() {
    return RestartFlagFile(restart_flag_path()).exists();
}
support::Status clear_restart_flag() {
    return RestartFlagFile(restart_flag_path()).clear();
}
void restart_notice_due() {
    RestartFlagFile(restart_flag_path()).notice_due(game_ready::instance());
}
}  // namespace mod_deploy
