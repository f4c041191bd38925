#pragma once
// The background uploader of the event log.

namespace log_upload {

// Reads the cursor, then spawns the upload loop on the run time; returns at once.
void start_uploader();
// One upload pass at exit, 4 s request time-out inside a 5 s limit; blocks the caller.
void flush_log_upload_on_exit();

}  // namespace log_upload
