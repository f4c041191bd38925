#pragma once
// The mod setup notice shown on the page.
#include <optional>
#include <string>

#include "mod_deploy/archive_sync.h"
#include "support/result.h"

namespace mod_deploy {

void record_setup_outcome(bool archive_found, support::Result<ModSyncReport> result);
// The current notice, or none.
std::optional<std::string> setup_notice();

}  // namespace mod_deploy
