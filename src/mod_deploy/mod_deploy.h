#pragma once
// The mod in the game's folders: the archive sync, the restart flag and the setup notice.
#include "mod_deploy/archive_sync.h"  // IWYU pragma: export
#include "mod_deploy/restart_flag.h"  // IWYU pragma: export
#include "mod_deploy/setup_notice.h"  // IWYU pragma: export
