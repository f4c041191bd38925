#pragma once
// Push-to-talk: the speech model, the recording and its transcription, and their state.
#include "voice/control.h"  // IWYU pragma: export
#include "voice/model.h"    // IWYU pragma: export
#include "voice/ptt.h"      // IWYU pragma: export
#include "voice/state.h"    // IWYU pragma: export
