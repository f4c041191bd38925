#pragma once
// Pieces of the settings module shared between its files.
#include <functional>

#include "settings/settings.h"

namespace settings::internal {

// Loads the preferences, lets `change` edit them and saves the whole record, all under the one
// preferences lock, so that concurrent writers never lose each other's change and no reader sees
// a file in the middle of being replaced. Returns the save's result.
support::Status update_preferences(const std::function<void(AppPreferences&)>& change);

}  // namespace settings::internal
