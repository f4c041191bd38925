#pragma once
// Moving an API key out of the in-game mod's own config file into the credential store.
#include <filesystem>
#include <vector>

#include "settings/secrets.h"

namespace settings {

// The mod's config files that may hold a key, in the order they are tried: under Documents, then
// under the local application-data folder. A known folder the platform can't give drops its file.
std::vector<std::filesystem::path> legacy_config_candidates();

void migrate_legacy_api_key(const std::vector<std::filesystem::path>& candidates,
                            SecretStore& secrets);

}  // namespace settings
