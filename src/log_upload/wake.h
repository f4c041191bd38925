#pragma once
// How the rest of the system wakes the background log uploader.
#include "support/notifier.h"

namespace log_upload {

// The uploader's wake-up notifier (UPLOAD_NOTIFY); the upload loop waits on it.
support::Notifier& upload_notify();
// Clears the back-off in the uploader's state, then request_upload_soon().
void reset_backoff_and_wake();
// Starts kick_log_upload() on the run time and returns at once.
void request_upload_soon();
// Waits 2 s, then wakes the tasks waiting on upload_notify() at that moment.
void kick_log_upload();

}  // namespace log_upload
