#include "log_upload/uploader.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "event_log.h"
#include "log_upload/batch.h"
#include "log_upload/body.h"
#include "log_upload/cursor.h"
#include "log_upload/redact.h"
#include "log_upload/tail_file.h"
#include "support/app_log.h"
#include "support/runtime.h"
#include "support/text.h"
#include "support/time.h"

namespace log_upload {
namespace {

constexpr int kMaxBatchesPerPass = 10;
constexpr auto kLoopRequestTimeout = std::chrono::seconds(30);
constexpr auto kFlushRequestTimeout = std::chrono::seconds(4);
constexpr auto kFlushLimit = std::chrono::seconds(5);
constexpr size_t kStatusChars = 200;
// A batch takes at most the budget after its first line; read a little beyond it at first.
constexpr uint64_t kFirstRead = kByteBudget + 64 * 1024;

UploadOutcome skipped() {
    return {UploadOutcome::Kind::skipped, 0, {}};
}
UploadOutcome uploaded(uint64_t n) {
    return {UploadOutcome::Kind::uploaded, n, {}};
}
UploadOutcome failed(std::string text) {
    return {UploadOutcome::Kind::failed, 0, std::move(text)};
}

// Releases the upload slot on every way out of a batch.
class SlotGuard {
  public:
    explicit SlotGuard(Uploader& up) : up_(up) {}
    ~SlotGuard() { up_.release_upload_slot(); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

  private:
    Uploader& up_;
};

// The first gate that blocks, if any.
std::optional<LogUploadState> blocking_gate(const LocalData& data) {
    if (!data.upload_enabled() && !force_upload_requested()) {
        return LogUploadState::disabled;
    }
    if (!data.device_token_configured() && !force_upload_requested()) {
        return LogUploadState::missing_token;
    }
    if (!data.has_device_name() && !force_upload_requested()) {
        return LogUploadState::missing_device_name;
    }
    return std::nullopt;
}

// Reads only as much of the log after the cursor as the batch can use.
support::Result<BatchRead> read_next_batch(const std::filesystem::path& path, uint64_t offset,
                                           uint64_t entry_limit) {
    uint64_t want = kFirstRead;
    for (;;) {
        auto tail = read_tail(path, offset, want);
        if (!tail) {
            return std::move(tail).take_error();
        }
        auto read = read_batch_in(tail->bytes, tail->start, offset, entry_limit, kByteBudget,
                                  tail->more_follows);
        if (!read.incomplete) {
            return std::move(read.batch);
        }
        want = want > UINT64_MAX / 2 ? UINT64_MAX : want * 2;
    }
}

UploadOutcome handle_rejection(Uploader& up, const IngestReply& reply, uint64_t entries,
                               uint64_t next_offset) {
    if (reply.status == 413) {
        up.shrink_batch_limit();
    }
    if (reply.status == 400) {
        std::string body = redact_secrets(support::utf8_lossy(reply.body));
        support::log_warn(kLogTarget, "log upload 400: " + truncate_for_status(body, kStatusChars));
        if (entries == 1) {
            // The endpoint will never take this entry: step past it, keeping the last success.
            (void)save_cursor(UploadCursor{next_offset, load_cursor().last_success_at});
            return uploaded(0);
        }
        up.shrink_batch_limit();
    }
    up.record_failure(reply.status, reply.retry_after);
    std::string text = "upload rejected: " + std::to_string(reply.status);
    up.record_attempt(text);
    return failed(text);
}

void run_pass_guarded(Uploader& up, IngestClient& client) {
    try {
        upload_pending_batches(up, client);
    } catch (const std::exception& e) {
        support::log_error(kLogTarget, std::string("log upload pass failed: ") + e.what());
    }
}

}  // namespace

UploadOutcome upload_one_batch(Uploader& up, IngestClient& client) {
    const LocalData& data = up.data();
    data.apply_pending_provisioning();
    if (auto gate = blocking_gate(data)) {
        up.note_gate_block(*gate);
        return skipped();
    }
    auto begun = up.try_begin_upload();
    if (!begun) {
        return failed(begun.error());
    }
    if (!*begun) {
        return skipped();
    }
    SlotGuard slot(up);

    auto token = data.load_device_token();
    if (!token) {
        return failed("no device token");
    }
    settings::AppPreferences prefs = data.load_preferences();
    auto path = event_log_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        up.set_state(LogUploadState::idle);
        return skipped();
    }
    UploadCursor cursor = load_cursor();
    auto read = read_next_batch(path, cursor.byte_offset, up.batch_entry_limit());
    if (!read) {
        return failed(read.error());
    }
    if (read->entries.empty()) {
        up.set_state(LogUploadState::idle);
        return skipped();
    }
    uint64_t entries = read->entries.size();
    uint64_t next_offset = read->next_offset;
    auto body = build_batch_payload(prefs.device_id, prefs.device_name, kAppVersion,
                                    std::move(read->entries));
    if (payload_contains_secret(body, token, data.load_api_key)) {
        up.record_attempt(refusing_secrets_error());
        return failed(refusing_secrets_error());
    }

    IngestOutcome sent = client.post(prefs.upload_endpoint, *token, serialize_payload(body));
    switch (sent.kind) {
        case IngestOutcome::Kind::abandoned:
            return {UploadOutcome::Kind::abandoned, 0, {}};
        case IngestOutcome::Kind::network_error: {
            up.record_failure(0, std::nullopt);
            std::string text = "upload network error: " + sent.error;
            up.record_attempt(text);
            return failed(text);
        }
        case IngestOutcome::Kind::reply:
            break;
    }
    if (sent.reply.status != 200) {
        return handle_rejection(up, sent.reply, entries, next_offset);
    }
    std::string at = support::rfc3339_now(up.clock());
    if (auto saved = save_cursor(UploadCursor{next_offset, at}); !saved) {
        return failed(saved.error());
    }
    up.record_success(at, entries);
    return uploaded(entries);
}

void upload_pending_batches(Uploader& up, IngestClient& client) {
    bool retry_after_413 = true;
    for (int batches = 0; batches < kMaxBatchesPerPass; ++batches) {
        UploadOutcome outcome = upload_one_batch(up, client);
        switch (outcome.kind) {
            case UploadOutcome::Kind::uploaded:
                if (count_queued_entries() > 0) {
                    continue;
                }
                return;
            case UploadOutcome::Kind::failed:
                if (retry_after_413 && outcome.error.find("413") != std::string::npos) {
                    retry_after_413 = false;
                    continue;
                }
                return;
            case UploadOutcome::Kind::skipped:
            case UploadOutcome::Kind::abandoned:
                return;
        }
    }
}

void run_upload_loop(Uploader& up, IngestClient& client, LoopTiming timing, std::stop_token stop) {
    auto next_tick = std::chrono::steady_clock::now() + timing.interval;
    up.notifier().wait_for(timing.first_wait);
    while (!stop.stop_requested()) {
        run_pass_guarded(up, client);
        if (stop.stop_requested()) {
            return;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
            // A tick that fell due during the pass is taken at once; the schedule stays fixed.
            next_tick += timing.interval;
        } else if (!up.notifier().wait_for(next_tick - now)) {
            next_tick += timing.interval;
        }
    }
}

void run_log_uploader() {
    auto client = IngestClient::create(kLoopRequestTimeout);
    if (!client) {
        support::log_error(kLogTarget, client.error());
        return;
    }
    run_upload_loop(uploader_state(), **client, LoopTiming{}, std::stop_token{});
}

void start_uploader() {
    uploader_state().seed_last_success(load_cursor().last_success_at);
    support::spawn(run_log_uploader);
}

bool flush_pass(Uploader& up, std::chrono::milliseconds request_timeout,
                std::chrono::milliseconds limit) {
    auto created = IngestClient::create(request_timeout);
    if (!created) {
        support::log_error(kLogTarget, created.error());
        return true;
    }
    struct Run {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::unique_ptr<IngestClient> client;
    };
    auto run = std::make_shared<Run>();
    run->client = std::move(*created);
    auto deadline = std::chrono::steady_clock::now() + limit;
    run->client->set_deadline(deadline);
    // A thread of its own, so a busy run time cannot hold the exit up past the limit; it owns
    // the client, which it may still be using when the limit passes.
    std::thread([run, &up] {
        run_pass_guarded(up, *run->client);
        {
            std::lock_guard g(run->m);
            run->done = true;
        }
        run->cv.notify_all();
    }).detach();
    std::unique_lock g(run->m);
    // The request's own time-out is cut to the deadline and may fire a moment before this wait
    // ends; a pass that ended by abandoning its request was ended by the limit all the same.
    if (run->cv.wait_until(g, deadline, [&] { return run->done; }) &&
        !run->client->abandoned_any()) {
        return true;
    }
    run->client->cancel();
    support::log_warn(kLogTarget, "log upload exit flush timed out after 5s");
    return false;
}

void flush_log_upload_on_exit() {
    (void)flush_pass(uploader_state(), kFlushRequestTimeout, kFlushLimit);
}

void flush_log_upload_async(std::function<void(support::Status)> done) {
    support::spawn([done = std::move(done)] {
        flush_log_upload_on_exit();
        if (done) {
            done({});
        }
    });
}

}  // namespace log_upload
