#pragma once
// The background uploader of the event log: what the rest of the program starts, asks and wakes.
#include "log_upload/state.h"     // IWYU pragma: export
#include "log_upload/uploader.h"  // IWYU pragma: export
#include "log_upload/wake.h"      // IWYU pragma: export
