#pragma once
// The Windows restart's first half, apart for the test that runs two copies.
#include "support/result.h"

namespace shell {
// The first half of restart_process, which then ends the process at once: starts the new copy,
// same command line and environment, with a handle to this process that it waits on.
support::Status start_replacement();
}  // namespace shell
