#pragma once
// The uploader's shared record behind the "upload lock": its state shown to the page, the gates'
// one-time warnings, the single upload slot, the back-off and the batch limit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "support/clock.h"
#include "support/notifier.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

namespace log_upload {

inline constexpr std::string_view kLogTarget = "app_lib::log_upload";
inline constexpr uint64_t kDefaultBatchEntries = 500;
// One-entry refusals in a row, with no later entry accepted, that show the endpoint refuses
// everything for now rather than those entries.
inline constexpr uint32_t kRefusalRun = 10;

enum class LogUploadState {
    disabled,
    missing_token,
    missing_device_name,
    idle,
    uploading,
    backoff,
    auth_rejected,
    offline,
};
// The lower-case name the page sees.
std::string_view state_name(LogUploadState state);

// Entries after the cursor that are passed over but not yet given up. Entries the endpoint
// refused alone are given up only once it accepts a later one; until then the cursor stays.
struct HeldEntries {
    uint64_t from = 0;                  // the cursor they follow
    uint64_t to = 0;                    // where the next batch reads on
    uint32_t refusals = 0;              // entries among them the endpoint refused
    std::vector<std::string> warnings;  // one per entry, logged when they are given up
};

struct UploaderState {
    std::optional<std::string> last_success_at;
    std::optional<std::string> last_error;
    std::optional<support::SteadyTime> next_allowed_at;
    uint32_t consecutive_failures = 0;
    uint64_t uploaded_total = 0;
    uint64_t max_batch_entries = kDefaultBatchEntries;
    bool in_flight = false;
    bool warned_missing_token = false;
    bool warned_missing_device_name = false;
    LogUploadState state = LogUploadState::idle;
    std::optional<HeldEntries> held;
};

struct UploaderSnapshot {
    LogUploadState state = LogUploadState::idle;
    std::optional<std::string> last_success_at;
    std::optional<std::string> last_error;
    uint64_t uploaded_total = 0;
    uint64_t queued_entries = 0;
};

// What the uploader reads from local data: the real settings unless a test replaces an entry
// (the token-presence cache, for one, never forgets within a process).
struct LocalData {
    std::function<void()> apply_pending_provisioning;
    std::function<bool()> upload_enabled;
    std::function<bool()> device_token_configured;
    std::function<bool()> has_device_name;
    std::function<std::optional<std::string>()> load_device_token;
    std::function<std::optional<std::string>()> load_api_key;
    // None while the preferences cannot be read: then nothing is uploaded.
    std::function<std::optional<settings::AppPreferences>()> load_preferences;

    static LocalData real();
};

// The uploader's process-wide state as an object, so tests can construct a fresh one.
class Uploader {
  public:
    explicit Uploader(support::Clock& clock = support::system_clock(),
                      support::Notifier* notify = nullptr, LocalData data = LocalData::real());
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    support::PoisonableMutex<UploaderState>& upload_lock() { return state_; }
    support::Clock& clock() const { return clock_; }
    support::Notifier& notifier() const { return notify_; }
    const LocalData& data() const { return data_; }

    // The copy the status view shows; "upload lock" when the lock is poisoned.
    support::Result<UploaderSnapshot> status_snapshot();
    // Logs the first-time warning of the gate that blocked and shows it as the state.
    void note_gate_block(LogUploadState gate);
    // True when the caller now holds the upload slot; false when busy or backing off.
    support::Result<bool> try_begin_upload();
    void release_upload_slot();
    void set_state(LogUploadState state);
    // last_error becomes the text redacted and cut to 200 characters.
    void record_attempt(std::string_view text);
    // A batch that cannot go on without a change (a refused body, an unreadable log or token, a
    // cursor that cannot be saved): shown as the state backoff with the text, without a wait.
    void record_stall(std::string_view text);
    // The lock part of reset_backoff_and_wake; held entries are tried again.
    void reset_backoff();
    // Start-up: the cursor's last success time.
    void seed_last_success(std::optional<std::string> at);
    // An accepted batch: clears the back-off and logs "log upload ok: …".
    void record_success(const std::string& at, uint64_t entries_sent);

    // Back-off after a failed request (status 0: no reply), and the batch limit.
    void record_failure(uint16_t status, std::optional<uint64_t> retry_after_secs);
    void shrink_batch_limit();
    uint64_t batch_entry_limit();

    // Where the next batch reads: after the entries held past this cursor, else the cursor.
    uint64_t read_offset(uint64_t cursor);
    // Holds the entries from read_offset(cursor) up to `to`, with a warning for each; `refused`
    // counts entries the endpoint refused. The number of refused entries held, or none when this
    // one ends a run of refusals: then nothing is held any more.
    std::optional<uint32_t> hold(uint64_t cursor, uint64_t to, std::vector<std::string> warnings,
                                 uint32_t refused);
    // The warnings of the held entries, which are given up now; nothing is held afterwards.
    std::vector<std::string> release_held();

  private:
    support::Clock& clock_;
    support::Notifier& notify_;
    LocalData data_;
    support::PoisonableMutex<UploaderState> state_;
};

// UPLOADER_STATE: the process's one uploader, created on first use.
Uploader& uploader_state();

// DRAVEX_QWISP_FORCE_UPLOAD is exactly "1" or "true" in any letter case.
bool force_upload_requested();
// More than limit characters become the first limit characters and "…".
std::string truncate_for_status(std::string_view text, size_t limit);

}  // namespace log_upload
