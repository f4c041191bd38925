/*
 * Decides when the next batch may be sent, how many entries it may hold and where it reads, and
 * keeps what the status view shows. A batch takes the slot with try_begin_upload, asks for its
 * read offset and entry limit, reports how it went through record_success, record_failure,
 * record_stall or hold, and gives the slot back last. The methods that touch the shared record
 * take its lock themselves. When that lock is poisoned, the ones returning a Result report an
 * error, while the others fall back to a default or leave the record as it is.
 */
#include "log_upload/state.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "event_log/event_log.h"
#include "log_upload/batch.h"
#include "log_upload/wake.h"
#include "support/app_log.h"
#include "support/text.h"

namespace log_upload {
namespace {

constexpr size_t kStatusChars = 200;
// Doubled before its first use, so the first failure waits around 60 seconds, not 30.
constexpr uint64_t kBaseStepSecs = 30;
// Caps the step before the spread is applied, so an actual wait can reach 1080 seconds.
constexpr uint64_t kCeilingSecs = 900;
constexpr uint64_t kAuthWaitSecs = 900;
constexpr uint64_t kTooManyFloorSecs = 60;
// A server's hint beyond a day is taken as a day, so the instant stays representable and a
// broken hint cannot stall uploads for longer.
constexpr uint64_t kRetryAfterBoundSecs = 86400;

}  // namespace

std::string_view state_name(LogUploadState state) {
    switch (state) {
        case LogUploadState::disabled:
            return "disabled";
        case LogUploadState::missing_token:
            return "missing_token";
        case LogUploadState::missing_device_name:
            return "missing_device_name";
        case LogUploadState::idle:
            return "idle";
        case LogUploadState::uploading:
            return "uploading";
        case LogUploadState::backoff:
            return "backoff";
        case LogUploadState::auth_rejected:
            return "auth_rejected";
        case LogUploadState::offline:
            return "offline";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can point
    // out a new state that lacks a name.
    return "idle";
}

// Each entry calls the settings when it is invoked, so nothing is captured or cached here.
LocalData LocalData::real() {
    return LocalData{
        [] { (void)settings::apply_pending_provisioning(); },
        [] { return settings::upload_enabled(); },
        [] { return settings::device_token_configured(); },
        [] { return settings::has_device_name(); },
        [] { return settings::load_device_token(); },
        [] { return settings::load_api_key(); },
        [] { return settings::load_user_preferences(); },
    };
}

Uploader::Uploader(support::Clock& clock, support::Notifier* notify, LocalData data)
    : clock_(clock), notify_(notify ? *notify : upload_notify()), data_(std::move(data)) {}

// The count and the locked fields are read at different moments, so a batch finishing in between
// can make them disagree slightly.
support::Result<UploaderSnapshot> Uploader::status_snapshot() {
    // Counted before the lock is taken: a long backlog's first count must hold up no one else.
    const uint64_t queued = count_queued_entries();
    auto g = state_.lock();
    if (!g) {
        return support::err("upload lock");
    }
    UploaderSnapshot s;
    s.queued_entries = queued;
    s.state = (*g)->state;
    s.last_success_at = (*g)->last_success_at;
    s.last_error = (*g)->last_error;
    s.uploaded_total = (*g)->uploaded_total;
    return s;
}

void Uploader::note_gate_block(LogUploadState gate) {
    auto g = state_.lock();
    if (!g) {
        support::log_error(kLogTarget, "upload lock");
        return;
    }
    UploaderState& st = **g;
    if (gate == LogUploadState::missing_token && !st.warned_missing_token) {
        st.warned_missing_token = true;
        auto prefs = data_.load_preferences();
        // Unreadable preferences and an empty name both show as "(unset)".
        std::string name = prefs ? prefs->device_name : "";
        support::log_warn(kLogTarget, "log upload disabled: no device token saved (device_name=" +
                                          (name.empty() ? std::string("(unset)") : name) + ")");
        st.state = LogUploadState::missing_token;
    } else if (gate == LogUploadState::missing_device_name && !st.warned_missing_device_name) {
        st.warned_missing_device_name = true;
        support::log_warn(kLogTarget, "log upload disabled: no device name saved");
        st.state = LogUploadState::missing_device_name;
    }
}

// The test and the claim happen under one lock, so two passes cannot both get the slot. Each true
// must be matched by one release_upload_slot, or every later attempt returns false.
support::Result<bool> Uploader::try_begin_upload() {
    auto g = state_.lock();
    if (!g) {
        return support::err("upload lock");
    }
    UploaderState& st = **g;
    if (st.in_flight) {
        return false;
    }
    // An attempt at exactly the allowed instant goes through. The instant is not cleared here,
    // only by record_success or reset_backoff.
    if (st.next_allowed_at && clock_.steady_now() < *st.next_allowed_at) {
        return false;
    }
    st.in_flight = true;
    st.state = LogUploadState::uploading;
    return true;
}

void Uploader::release_upload_slot() {
    if (auto g = state_.lock()) {
        (*g)->in_flight = false;
        // Only a state nobody has replaced returns to idle; offline, backoff or auth_rejected set
        // during the batch must outlive the slot.
        if ((*g)->state == LogUploadState::uploading) {
            (*g)->state = LogUploadState::idle;
        }
    }
}

void Uploader::set_state(LogUploadState state) {
    if (auto g = state_.lock()) {
        (*g)->state = state;
    }
}

void Uploader::record_attempt(std::string_view text) {
    std::string shown = truncate_for_status(redact_secrets(text), kStatusChars);
    if (auto g = state_.lock()) {
        (*g)->last_error = std::move(shown);
    }
}

// Leaves next_allowed_at and the failure count alone, so the next pass may try again at once. The
// lock is taken twice, so a snapshot in between can show the new text with the old state.
void Uploader::record_stall(std::string_view text) {
    record_attempt(text);
    set_state(LogUploadState::backoff);
}

void Uploader::reset_backoff() {
    if (auto g = state_.lock()) {
        UploaderState& st = **g;
        st.next_allowed_at.reset();
        st.consecutive_failures = 0;
        // Lets a token that is still missing be warned about once more.
        st.warned_missing_token = false;
        st.state = LogUploadState::idle;
        // Without held entries read_offset falls back to the cursor, so the passed-over entries
        // are read again.
        st.held.reset();
    }
}

void Uploader::seed_last_success(std::optional<std::string> at) {
    if (auto g = state_.lock()) {
        (*g)->last_success_at = std::move(at);
    }
}

void Uploader::record_success(const std::string& at, uint64_t entries_sent) {
    const uint64_t queued = count_queued_entries();  // before the lock, as for the snapshot
    auto g = state_.lock();
    if (!g) {
        return;
    }
    UploaderState& st = **g;
    st.next_allowed_at.reset();
    st.consecutive_failures = 0;
    st.last_success_at = at;
    st.last_error.reset();
    st.uploaded_total += entries_sent;
    st.state = LogUploadState::idle;
    // Undoes any halving: after 500 was cut to 125, one accepted batch brings the limit back to
    // 500.
    st.max_batch_entries = kDefaultBatchEntries;
    support::log_info(kLogTarget, "log upload ok: " + std::to_string(entries_sent) + " entries, " +
                                      std::to_string(queued) + " still queued");
}

void Uploader::record_failure(uint16_t status, std::optional<uint64_t> retry_after_secs) {
    auto g = state_.lock();
    if (!g) {
        return;
    }
    UploaderState& st = **g;
    uint64_t delay = 0;
    // Counts the failure, then doubles the step up to the ceiling: 60, 120, 240, 480, then 900
    // seconds. Only the branches that call it raise the count; 401, 403 and 429 have waits of
    // their own.
    auto growing = [&] {
        if (st.consecutive_failures < UINT32_MAX) {
            ++st.consecutive_failures;
        }
        // Limiting the shift to 5 keeps a long run of failures from overflowing it; 30 << 5 is
        // 960, already above the ceiling.
        uint64_t base =
            std::min(kBaseStepSecs << std::min<uint32_t>(st.consecutive_failures, 5), kCeilingSecs);
        uint64_t spread = base / 5;
        // The sub-second part of the clock serves as the spread. A time before the epoch gives 0,
        // since a negative value would turn huge in the unsigned cast below.
        auto since_epoch = clock_.utc_now().time_since_epoch();
        int64_t nanos =
            since_epoch.count() < 0
                ? 0
                : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                      1'000'000'000;
        // Gives base plus or minus a fifth: base 60 has spread 12, so nanos 123456789 % 25 = 14
        // yields 48 + 14 = 62, within 48 to 72.
        return base - spread + static_cast<uint64_t>(nanos) % (2 * spread + 1);
    };
    if (status == 0 || (status >= 500 && status <= 599)) {
        delay = growing();
        st.state = LogUploadState::offline;
    } else if (status == 401 || status == 403) {
        delay = kAuthWaitSecs;
        st.state = LogUploadState::auth_rejected;
    } else if (status == 429) {
        // The floor applies first, then the bound: a hint of 5 or none waits 60 seconds, 120 stays
        // 120, and 100000 becomes 86400.
        delay = std::min(std::max(retry_after_secs.value_or(0), kTooManyFloorSecs),
                         kRetryAfterBoundSecs);
        st.state = LogUploadState::backoff;
    } else {
        delay = growing();
        st.state = LogUploadState::backoff;
    }
    st.next_allowed_at = clock_.steady_now() + std::chrono::seconds(delay);
    support::log_warn(
        kLogTarget,
        "log upload failed: " + (status == 0 ? std::string("network") : std::to_string(status)) +
            "; retry in " + std::to_string(delay) + "s");
}

// Repeated refusals go 500, 250, 125, 62 and so on down to 1, where a refused entry stands alone
// and can be held. The floor of 1 keeps the limit from reaching 0.
void Uploader::shrink_batch_limit() {
    if (auto g = state_.lock()) {
        (*g)->max_batch_entries = std::max<uint64_t>((*g)->max_batch_entries / 2, 1);
    }
}

uint64_t Uploader::batch_entry_limit() {
    if (auto g = state_.lock()) {
        return (*g)->max_batch_entries;
    }
    return kDefaultBatchEntries;
}

uint64_t Uploader::read_offset(uint64_t cursor) {
    auto g = state_.lock();
    if (!g) {
        return cursor;
    }
    auto& held = (*g)->held;
    if (held && held->from != cursor) {
        held.reset();  // the cursor moved another way (a new log, a deleted cursor file)
    }
    return held ? held->to : cursor;
}

// Entries held for another cursor are dropped before these are added. A poisoned lock also returns
// none, which the caller handles like the end of a run.
std::optional<uint32_t> Uploader::hold(uint64_t cursor, uint64_t to,
                                       std::vector<std::string> warnings, uint32_t refused) {
    auto g = state_.lock();
    if (!g) {
        return std::nullopt;
    }
    auto& held = (*g)->held;
    if (!held || held->from != cursor) {
        held = HeldEntries{cursor, cursor, 0, {}};
    }
    held->refusals += refused;
    // With nine refusals held, a tenth drops them all together with their unlogged warnings, and
    // reading resumes at the cursor. Passing refused as 0 extends the held range without advancing
    // the run.
    if (held->refusals >= kRefusalRun) {
        held.reset();
        return std::nullopt;
    }
    held->to = to;
    for (auto& w : warnings) {
        held->warnings.push_back(std::move(w));
    }
    return held->refusals;
}

// Call this once the cursor is saved past the entries: afterwards the returned warnings are their
// only trace here.
std::vector<std::string> Uploader::release_held() {
    auto g = state_.lock();
    if (!g || !(*g)->held) {
        return {};
    }
    std::vector<std::string> warnings = std::move((*g)->held->warnings);
    (*g)->held.reset();
    return warnings;
}

Uploader& uploader_state() {
    // Never destroyed: the upload loop may still use it while the process exits.
    static auto* instance = new Uploader();
    return *instance;
}

bool force_upload_requested() {
    const char* v = std::getenv("DRAVEX_QWISP_FORCE_UPLOAD");
    if (v == nullptr) {
        return false;
    }
    std::string_view s(v);
    if (s == "1") {
        return true;
    }
    // Only a four-byte value can still match, so "TRUE" passes while "true " with a trailing space
    // does not.
    if (s.size() != 4) {
        return false;
    }
    std::string lower;
    for (char c : s) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lower == "true";
}

// The limit counts code points, not bytes, so no multi-byte character is split. With limit 3,
// "abc" stays whole and "abcd" becomes "abc…", one character over the limit.
std::string truncate_for_status(std::string_view text, size_t limit) {
    size_t i = 0;
    size_t chars = 0;
    while (i < text.size() && chars < limit) {
        support::next_code_point(text, i);
        ++chars;
    }
    if (i >= text.size()) {
        return std::string(text);
    }
    return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
}

}  // namespace log_upload
