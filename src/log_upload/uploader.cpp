#include "log_upload/uploader.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "event_log/event_log.h"
#include "log_upload/batch.h"
#include "log_upload/body.h"
#include "log_upload/cursor.h"
#include "log_upload/tail_file.h"
#include "support/app_log.h"
#include "support/barrier.h"
#include "support/runtime.h"
#include "support/text.h"
#include "support/thread.h"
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

// The warning logged once for an entry that is passed over for good.
std::string skipped_warning(uint64_t offset, std::string_view why) {
    return "log upload skipped the entry at byte " + std::to_string(offset) +
           " of the event log: " + std::string(why);
}

void log_warnings(const std::vector<std::string>& warnings) {
    for (const auto& w : warnings) {
        support::log_warn(kLogTarget, w);
    }
}

// Shows a batch that cannot go on by itself; nothing is sent and the cursor stays.
UploadOutcome stalled(Uploader& up, std::string text) {
    up.record_stall(text);
    return failed(std::move(text));
}

// Gives up the held entries: the cursor moves past them and keeps the last success time.
UploadOutcome give_up_held(Uploader& up, uint64_t to) {
    if (auto saved = save_cursor(UploadCursor{to, load_cursor().last_success_at}); !saved) {
        return stalled(up, saved.error());
    }
    log_warnings(up.release_held());
    return uploaded(0);
}

// Takes out of the body the entries that hold a secret, with a warning for each; `unredacted`
// are the entries before the pattern redaction, in the body's order. False when the body would
// still be refused: the secret is in what every body carries, or spans entries.
bool drop_secret_entries(const SecretGuard& guard, nlohmann::json& body,
                         const std::vector<nlohmann::json>& unredacted,
                         std::vector<uint64_t>& offsets, std::vector<std::string>& warnings) {
    nlohmann::json envelope = body;
    envelope["entries"] = nlohmann::json::array();
    if (guard.refuses(envelope)) {
        return false;
    }
    nlohmann::json kept = nlohmann::json::array();
    std::vector<uint64_t> kept_offsets;
    auto& entries = body["entries"];
    for (size_t i = 0; i < entries.size(); ++i) {
        if (guard.refuses(entries[i]) || guard.holds_secret(unredacted[i])) {
            warnings.push_back(skipped_warning(offsets[i], "it holds a secret"));
        } else {
            kept.push_back(std::move(entries[i]));
            kept_offsets.push_back(offsets[i]);
        }
    }
    entries = std::move(kept);
    offsets = std::move(kept_offsets);
    return !guard.refuses(body);
}

struct SentBatch {
    uint64_t cursor = 0;  // the saved cursor this batch follows
    uint64_t next_offset = 0;
    std::vector<uint64_t> offsets;      // of the entries sent
    std::vector<std::string> warnings;  // for entries passed over in this batch
};

UploadOutcome handle_rejection(Uploader& up, const IngestReply& reply, SentBatch batch) {
    const uint16_t status = reply.status;
    if (status == 400) {
        std::string body = redact_secrets(support::utf8_lossy(reply.body));
        support::log_warn(kLogTarget, "log upload 400: " + truncate_for_status(body, kStatusChars));
    }
    if ((status == 400 || status == 413) && batch.offsets.size() == 1) {
        // Refused alone, this entry may never be taken; it is given up only when the endpoint
        // accepts a later one, so an endpoint that refuses everything loses nothing.
        batch.warnings.push_back(skipped_warning(
            batch.offsets.front(), status == 413 ? "the endpoint found it too large (413)"
                                                 : "the endpoint refused it (400)"));
        if (up.hold(batch.cursor, batch.next_offset, std::move(batch.warnings), 1)) {
            return uploaded(0);
        }
    } else if (status == 400 || status == 413) {
        up.shrink_batch_limit();
    }
    up.record_failure(status, reply.retry_after);
    std::string text = "upload rejected: " + std::to_string(status);
    up.record_attempt(text);
    return failed(text);
}

void run_pass_guarded(Uploader& up, IngestClient& client) {
    (void)support::run_guarded(kLogTarget, "log upload pass",
                               [&] { upload_pending_batches(up, client); });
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
        return stalled(up, "no device token");
    }
    // The endpoint, and whether the user wants uploads at all, are unknown while the
    // preferences cannot be read: never the defaults' endpoint then, not even when forced.
    std::optional<settings::AppPreferences> prefs = data.load_preferences();
    if (!prefs) {
        return skipped();
    }
    auto path = event_log::event_log_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        up.set_state(LogUploadState::idle);
        return skipped();
    }
    SentBatch batch;
    const UploadCursor saved = load_cursor();
    batch.cursor = saved.byte_offset;
    // A batch whose cursor could not be moved past it would be sent again at every pass: the
    // cursor is written once before, as it stands, to know that it can be.
    if (auto writable = save_cursor(saved); !writable) {
        return stalled(up, writable.error());
    }
    auto read = read_next_batch(path, up.read_offset(batch.cursor), up.batch_entry_limit());
    if (!read) {
        return stalled(up, read.error());
    }
    if (read->entries.empty()) {
        up.set_state(LogUploadState::idle);
        return skipped();
    }
    batch.next_offset = read->next_offset;
    batch.offsets = std::move(read->offsets);
    SecretGuard guard(token, data.load_api_key());
    // The guard also sees each entry as it was before the pattern redaction, which can take the
    // front of a stored value and leave its rest for no check to recognise.
    std::vector<nlohmann::json> unredacted;
    unredacted.reserve(read->entries.size());
    bool unredacted_secret = false;
    for (const auto& entry : read->entries) {
        unredacted.push_back(mask_value(entry));
        unredacted_secret = unredacted_secret || guard.holds_secret(unredacted.back());
    }
    auto body = build_batch_payload(prefs->device_id, prefs->device_name, kAppVersion,
                                    std::move(read->entries));
    if (unredacted_secret || guard.refuses(body)) {
        if (!drop_secret_entries(guard, body, unredacted, batch.offsets, batch.warnings)) {
            // What every body carries holds it (the device name): nothing to wait out, so the
            // state stays idle and the refusal shows as the last error.
            std::string text = refusing_secrets_error();
            up.record_attempt(text);
            return failed(std::move(text));
        }
        if (batch.offsets.empty()) {
            // Nothing left to send; entries refused by the endpoint before these still wait.
            auto held = up.hold(batch.cursor, batch.next_offset, std::move(batch.warnings), 0);
            return held == 0u ? give_up_held(up, batch.next_offset) : uploaded(0);
        }
    }

    IngestOutcome sent = client.post(prefs->upload_endpoint, *token, serialize_payload(body));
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
        return handle_rejection(up, sent.reply, std::move(batch));
    }
    std::string at = support::rfc3339_now(up.clock());
    if (auto saved = save_cursor(UploadCursor{batch.next_offset, at}); !saved) {
        return stalled(up, saved.error());
    }
    log_warnings(up.release_held());
    log_warnings(batch.warnings);
    up.record_success(at, batch.offsets.size());
    return uploaded(batch.offsets.size());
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

bool flush_pass(std::shared_ptr<Uploader> up, std::chrono::milliseconds request_timeout,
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
    // A thread of its own, so a busy run time cannot hold the exit up past the limit. It is let
    // go when the limit passes and holds only shared ownership: the client and the uploader it
    // may still be using then.
    auto pass = support::start_thread("log-upload-flush", [run, up] {
        run_pass_guarded(*up, *run->client);
        {
            std::lock_guard g(run->m);
            run->done = true;
        }
        run->cv.notify_all();
    });
    if (!pass) {
        support::log_error(kLogTarget, pass.error());
        return true;
    }
    pass->release();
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
    // The process's uploader is never destroyed: a shared_ptr that owns nothing.
    (void)flush_pass(std::shared_ptr<Uploader>(std::shared_ptr<Uploader>(), &uploader_state()),
                     kFlushRequestTimeout, kFlushLimit);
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
