/*
 * Exercises the uploader's state machine and the small parsers and cursor file around it. The
 * uploader tests run on a fake clock, so delays are checked without waiting, and read the shared
 * state through the upload lock. An upload takes a single slot, a failure sets the time before
 * which the slot is refused, and releasing the slot leaves that delay in place. Warnings are
 * checked by capturing log lines. The cursor tests work in a temporary data folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log_upload/cursor.h"
#include "log_upload/ingest_client.h"
#include "log_upload/state.h"
#include "support/log_upload_fixtures.h"

using namespace std::chrono;
using log_upload::LogUploadState;
using log_upload_test::LogCapture;
using log_upload_test::ScopedEnv;
using log_upload_test::TempDataDir;

namespace {

// Member order matters: the uploader is built last, from the clock, the notifier and a data()
// whose callback reads device_name through this. The captured pointer also means the fixture must
// not be moved or copied.
struct Fixture {
    support::FakeClock clock;
    support::Notifier notifier;
    std::string device_name;
    log_upload::Uploader up{clock, &notifier, data()};

    log_upload::LocalData data() {
        auto d = log_upload::LocalData::real();
        // Read at call time, so a test can change device_name after the uploader exists. The other
        // loaders stay the real ones.
        d.load_preferences = [this] {
            settings::AppPreferences p;
            p.device_name = device_name;
            return p;
        };
        return d;
    }
    // Returns a copy, and the temporary guard is gone by the end of the statement, so a test can
    // go on to call uploader methods that lock.
    log_upload::UploaderState state() { return **up.upload_lock().lock(); }
    // Needs a delay to be set, for example by record_failure, because the optional is dereferenced
    // unchecked. The cast drops fractions of a second.
    seconds delay() {
        return duration_cast<seconds>(*state().next_allowed_at - clock.steady_now());
    }
};

}  // namespace

TEST(LogUploadState, GateWarningsAreGivenOnceAndOnlyTheTokenOneIsRearmed) {
    LogCapture log;
    Fixture f;
    // A deliberate switch-off is no fault to report: the state stays idle and nothing is logged.
    f.up.note_gate_block(LogUploadState::disabled);
    EXPECT_EQ(f.state().state, LogUploadState::idle);
    EXPECT_TRUE(log.lines().empty());

    f.up.note_gate_block(LogUploadState::missing_token);
    f.up.note_gate_block(LogUploadState::missing_token);
    EXPECT_EQ(f.state().state, LogUploadState::missing_token);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN app_lib::log_upload log upload disabled: no device "
                                       "token saved (device_name=(unset))"});

    // Re-arms the token warning, so the next block logs again, this time with the name now set.
    f.up.reset_backoff();
    f.device_name = "Kid PC";
    f.up.note_gate_block(LogUploadState::missing_token);
    EXPECT_TRUE(log.contains("no device token saved (device_name=Kid PC)"));

    f.up.note_gate_block(LogUploadState::missing_device_name);
    f.up.reset_backoff();
    f.up.note_gate_block(LogUploadState::missing_device_name);
    // A missing name shows as idle, not as a state of its own. The three lines are two token
    // warnings and one name warning: the reset between the two name blocks did not re-arm it.
    EXPECT_EQ(f.state().state, LogUploadState::idle);
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines().back(),
              "WARN app_lib::log_upload log upload disabled: no device name saved");
}

TEST(LogUploadState, SlotIsSingleFlightAndBackoffBlocksIt) {
    Fixture f;
    EXPECT_EQ(*f.up.try_begin_upload(), true);
    EXPECT_EQ(f.state().state, LogUploadState::uploading);
    EXPECT_EQ(*f.up.try_begin_upload(), false);
    // A failure is recorded while the slot is still held. Releasing it must keep the offline state
    // and the delay, so the next attempt is refused although nothing is in flight.
    f.up.record_failure(503, std::nullopt);
    f.up.release_upload_slot();
    EXPECT_EQ(f.state().state, LogUploadState::offline);
    EXPECT_EQ(*f.up.try_begin_upload(), false);
    // A first failure waits 48 to 72 seconds, so 73 is past the longest possible delay.
    f.clock.advance(seconds(73));
    EXPECT_EQ(*f.up.try_begin_upload(), true);
    f.up.release_upload_slot();
    EXPECT_EQ(f.state().state, LogUploadState::idle);

    // With the lock poisoned, beginning an upload and taking a snapshot report errors, while the
    // batch limit falls back to its starting value of 500.
    f.up.upload_lock().poison();
    auto r = f.up.try_begin_upload();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "upload lock");
    EXPECT_EQ(f.up.batch_entry_limit(), 500u);
    EXPECT_FALSE(f.up.status_snapshot().ok());
}

// Ordinary failures double a 60-second delay, capped at 900, and spread it by 20 percent either
// way. After 3 earlier failures that is 480 seconds, so 384 to 576; after 4, 960 is capped to 900,
// so 720 to 1080. A server hint is ignored there. 401 and 403 wait a fixed 900 seconds, and 429
// takes the hint held between 60 and 86,400; neither raises the failure count. An unexpected
// success code such as 201 counts as an ordinary failure.
TEST(LogUploadState, BackoffDelaysStatesAndWarnings) {
    struct Case {
        uint32_t earlier_failures;
        uint16_t status;
        std::optional<uint64_t> hint;
        uint64_t min_delay, max_delay;
        LogUploadState state;
        uint32_t failures_after;
        std::string warning;
    } cases[] = {
        {0, 0, std::nullopt, 48, 72, LogUploadState::offline, 1,
         "log upload failed: network; retry in "},
        {1, 0, std::nullopt, 96, 144, LogUploadState::offline, 2, "network"},
        {2, 500, std::nullopt, 192, 288, LogUploadState::offline, 3, "500"},
        {3, 400, 5, 384, 576, LogUploadState::backoff, 4, "400"},
        {4, 503, 5, 720, 1080, LogUploadState::offline, 5, "log upload failed: 503; retry in "},
        {9, 413, std::nullopt, 720, 1080, LogUploadState::backoff, 10, "413"},
        {3, 401, std::nullopt, 900, 900, LogUploadState::auth_rejected, 3, "401; retry in 900s"},
        {3, 403, std::nullopt, 900, 900, LogUploadState::auth_rejected, 3, "403"},
        {2, 429, std::nullopt, 60, 60, LogUploadState::backoff, 2, "429; retry in 60s"},
        {2, 429, 30, 60, 60, LogUploadState::backoff, 2, "60s"},
        {2, 429, 61, 61, 61, LogUploadState::backoff, 2, "61s"},
        {2, 429, 86400, 86400, 86400, LogUploadState::backoff, 2, "86400s"},
        {2, 429, UINT64_MAX, 86400, 86400, LogUploadState::backoff, 2, "86400s"},
        {0, 201, std::nullopt, 48, 72, LogUploadState::backoff, 1, "201"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Fixture f;
        f.clock.set_utc(system_clock::time_point{} + seconds(1'767'323'045) +
                        nanoseconds(987'654'321));
        (**f.up.upload_lock().lock()).consecutive_failures = c.earlier_failures;
        f.up.record_failure(c.status, c.hint);
        // A negative delay would turn into a huge unsigned number here and fail the upper bound.
        auto d = static_cast<uint64_t>(f.delay().count());
        EXPECT_GE(d, c.min_delay) << c.status;
        EXPECT_LE(d, c.max_delay) << c.status;
        EXPECT_EQ(f.state().state, c.state) << c.status;
        EXPECT_EQ(f.state().consecutive_failures, c.failures_after) << c.status;
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(c.warning), std::string::npos) << log.lines()[0];
        EXPECT_EQ(log.lines()[0].find("WARN app_lib::log_upload log upload failed: "), 0u);
    }
}

// Integer halving from 500 rounds down, as in 125 to 62, and stops at 1, since a limit of 0 would
// let no entry through.
TEST(LogUploadState, BatchLimitHalvesDownToOne) {
    Fixture f;
    std::vector<uint64_t> seen;
    for (int i = 0; i < 10; ++i) {
        f.up.shrink_batch_limit();
        seen.push_back(f.up.batch_entry_limit());
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{250, 125, 62, 31, 15, 7, 3, 1, 1, 1}));
}

TEST(LogUploadState, StatusTextIsRedactedAndCutByCharacters) {
    Fixture f;
    // Redaction happens as the text is stored, so the status holds neither the bearer value nor
    // the home folder.
    f.up.record_attempt("upload network error: Bearer abc at /home/kid/x");
    EXPECT_EQ(f.state().last_error, "upload network error: Bearer [REDACTED] at [REDACTED_PATH]/x");

    EXPECT_EQ(log_upload::truncate_for_status(std::string(250, 'e'), 200),
              std::string(200, 'e') + "\xE2\x80\xA6");
    std::string two_byte;
    for (int i = 0; i < 150; ++i) {
        two_byte += "\xC3\xA9";
    }
    // 150 two-byte characters are 300 bytes but below the limit of 200 characters, so nothing is
    // cut. Exactly 200 characters also pass without an ellipsis.
    EXPECT_EQ(log_upload::truncate_for_status(two_byte, 200), two_byte);
    EXPECT_EQ(log_upload::truncate_for_status(std::string(200, 'e'), 200), std::string(200, 'e'));
}

// Only "1" or "true" in any letter case counts, with no trimming of spaces. A null value stands
// for the variable being unset.
TEST(LogUploadState, ForceVariable) {
    struct Case {
        const char* value;
        bool forced;
    } cases[] = {{"1", true},   {"true", true}, {"TRUE", true}, {"tRuE", true},   {nullptr, false},
                 {" 1", false}, {"yes", false}, {"0", false},   {"true ", false}, {"", false}};
    for (const auto& c : cases) {
        ScopedEnv env("DRAVEX_QWISP_FORCE_UPLOAD", c.value);
        EXPECT_EQ(log_upload::force_upload_requested(), c.forced) << (c.value ? c.value : "unset");
    }
}

// One leading plus is allowed, but spaces, units, signs without digits and the HTTP date form give
// no hint. 18446744073709551616 is 2^64, one above the largest uint64_t, and is dropped rather
// than wrapped.
TEST(LogUploadState, RetryAfterCountsOnlyPlainNumbers) {
    struct Case {
        const char* value;
        std::optional<uint64_t> want;
    } cases[] = {{"120", 120},
                 {"+120", 120},
                 {"0", 0},
                 {" 120", std::nullopt},
                 {"120 seconds", std::nullopt},
                 {"-5", std::nullopt},
                 {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                 {"18446744073709551616", std::nullopt},
                 {"", std::nullopt},
                 {"+", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(log_upload::parse_retry_after(c.value), c.want) << c.value;
    }
}

// A missing file or any flaw gives the default cursor as a whole, never a partly filled one: a bad
// last_success_at also discards a valid byte_offset. Unknown fields and surrounding whitespace are
// accepted, whereas a repeated key, a byte order mark or trailing text is not.
TEST(LogUploadState, CursorFileForms) {
    TempDataDir dir;
    auto path = dir.file("upload_cursor.json");
    EXPECT_EQ(log_upload::load_cursor(), log_upload::UploadCursor{});
    struct Case {
        std::string text;
        log_upload::UploadCursor want;
    } cases[] = {
        {R"({"byte_offset":12})", {12, std::nullopt}},
        {R"( {"byte_offset":7,"last_success_at":"2026-01-02T03:04:05+00:00","x":[1]} )",
         {7, "2026-01-02T03:04:05+00:00"}},
        {R"({"byte_offset":7,"last_success_at":null})", {7, std::nullopt}},
        {R"({"byte_offset":-1})", {}},
        {R"({"byte_offset":1.5})", {}},
        {R"({"byte_offset":"1"})", {}},
        {R"({"byte_offset":18446744073709551616})", {}},
        {R"({"byte_offset":1,"byte_offset":2})", {}},
        {R"({"byte_offset":1,"last_success_at":5})", {}},
        {R"({"last_success_at":"x"})", {}},
        {"\xEF\xBB\xBF{\"byte_offset\":3}", {}},
        {R"({"byte_offset":3} x)", {}},
    };
    for (const auto& c : cases) {
        log_upload_test::write_all(path, c.text);
        EXPECT_EQ(log_upload::load_cursor(), c.want) << c.text;
    }
}

TEST(LogUploadState, CursorSaveCreatesTheFolderAndReadsBack) {
    TempDataDir dir;
    auto nested = dir.path() / "new";
    // Points the data folder at a path that does not exist yet, so the save has to create it.
    ScopedEnv env("DRAVEX_QWISP_APP_DATA_DIR", nested);
    log_upload::UploadCursor c{1234, std::nullopt};
    ASSERT_TRUE(log_upload::save_cursor(c).ok());
    EXPECT_EQ(log_upload_test::read_all(nested / "upload_cursor.json"),
              R"({"byte_offset":1234,"last_success_at":null})");
    EXPECT_EQ(log_upload::load_cursor(), c);
    // The cursor must be the only entry, so a save may not leave a temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(nested),
                            std::filesystem::directory_iterator()),
              1);
}
