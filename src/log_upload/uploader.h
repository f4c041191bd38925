#pragma once
// The background uploader of the event log: the loop, one pass of up to ten batches, and the
// flush that runs one pass within five seconds at exit or on demand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "log_upload/ingest_client.h"
#include "log_upload/state.h"
#include "support/result.h"

namespace log_upload {

struct UploadOutcome {
    enum class Kind { uploaded, skipped, failed, abandoned };
    Kind kind = Kind::skipped;
    uint64_t entries = 0;  // uploaded
    std::string error;     // failed
};

// Reads the cursor, then spawns the upload loop on the run time; returns at once.
void start_uploader();
// One upload pass at exit, 4 s request time-out inside a 5 s limit; blocks the caller.
void flush_log_upload_on_exit();
// The page's flush: the same pass on the run time; done runs when it has ended (always success
// unless the HTTP client cannot be built).
void flush_log_upload_async(std::function<void(support::Status)> done);

// The loop's body: never returns.
void run_log_uploader();

// One batch: hand-off import, gates, slot, read, guard, POST and reply handling.
UploadOutcome upload_one_batch(Uploader& uploader, IngestClient& client);
// Up to ten batches while entries remain; one retry after a 413.
void upload_pending_batches(Uploader& uploader, IngestClient& client);

struct LoopTiming {
    std::chrono::steady_clock::duration first_wait = std::chrono::seconds(60);
    std::chrono::steady_clock::duration interval = std::chrono::seconds(300);
};
// Waits for the first wait, each tick or a wake-up and runs a pass; ends only when stop is asked.
void run_upload_loop(Uploader& uploader, IngestClient& client, LoopTiming timing,
                     std::stop_token stop);
// One pass under a limit with its own client; false when the limit ended it (warning logged).
// The pass may outlive the call: it shares the uploader.
bool flush_pass(std::shared_ptr<Uploader> uploader, std::chrono::milliseconds request_timeout,
                std::chrono::milliseconds limit);

}  // namespace log_upload
