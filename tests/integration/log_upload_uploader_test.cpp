/*
 * Runs the log uploader against a fake HTTP server and a temporary data folder, and checks what
 * was sent, where the cursor ended up, which state was left and what was logged. Entries are
 * appended to prompts.jsonl; a pass reads on from the saved cursor, posts batches as JSON and
 * moves the cursor past what was accepted or given up. Env ties the parts together and lets a test
 * change the token, the key, the server's answers and the clock between passes. Back-off runs on
 * the fake clock, so tests advance it instead of waiting, while request time-outs and flush limits
 * run in real time.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "event_log/event_log.h"
#include "log_upload/cursor.h"
#include "log_upload/ingest_client.h"
#include "log_upload/state.h"
#include "log_upload/uploader.h"
#include "settings/settings.h"
#include "support/base64.h"
#include "support/fake_http_server.h"
#include "support/log_upload_fixtures.h"
#include "support/secret_mask.h"
#include "support/time.h"

using namespace std::chrono;
using log_upload::LogUploadState;
using log_upload_test::LogCapture;
using log_upload_test::ScopedEnv;
using log_upload_test::TempDataDir;
using nlohmann::json;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

namespace {

// Sets status, headers and body and leaves the hang flag alone; the tests with a silent server
// build their response by hand for that reason.
FakeResponse reply(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string body = "") {
    FakeResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// The length is 24 bytes plus the digits of i plus the padding: entry_line(0) has 85 bytes,
// entry_line(10) has 86. Tests add up these sizes to predict byte offsets in the event log.
std::string entry_line(int i, size_t pad = 60) {
    return R"({"id":"e)" + std::to_string(i) + R"(","message":")" + std::string(pad, 'm') + "\"}\n";
}

// The member order matters: the uploader is given the clock and the notifier, so both are declared
// before it and outlive it. The data callbacks capture this, so an Env has to stay where it was
// built.
struct Env {
    TempDataDir dir;
    std::string token = log_upload_test::random_token();
    // Read by both token callbacks at the time they are called, so a test can take the token away
    // between two passes.
    bool token_stored = true;
    std::optional<std::string> api_key;
    testsupport::FakeHttpServer server;
    support::FakeClock clock;
    support::Notifier notifier;
    std::shared_ptr<log_upload::Uploader> up;
    std::unique_ptr<log_upload::IngestClient> client;

    // An empty endpoint means the fake server's own address. The settings are written before the
    // uploader is made, into the data folder that dir has set up.
    explicit Env(std::string endpoint = "") {
        EXPECT_TRUE(settings::set_upload_endpoint(
                        endpoint.empty() ? server.url("/dravex-qwisp/ingest") : endpoint)
                        .ok());
        EXPECT_TRUE(settings::save_device_name("Kid PC").ok());
        // Starts from the real data access and replaces four callbacks, for provisioning, the
        // token (two) and the API key, so that these answers come from the test.
        auto data = log_upload::LocalData::real();
        data.apply_pending_provisioning = [] {};
        data.device_token_configured = [this] { return token_stored; };
        data.load_device_token = [this] {
            return token_stored ? std::optional<std::string>(token) : std::nullopt;
        };
        data.load_api_key = [this] { return api_key; };
        up = std::make_shared<log_upload::Uploader>(clock, &notifier, std::move(data));
        client = log_upload::IngestClient::create(seconds(30)).value();
    }
    void append(const std::string& bytes) {
        std::string old = log_upload_test::read_all(dir.file("prompts.jsonl"));
        log_upload_test::write_all(dir.file("prompts.jsonl"), old + bytes);
    }
    // Half open: from is included and to is not, so calls with (0, 1200) and (1200, 7200) join
    // without a gap or a repeat.
    void append_entries(int from, int to, size_t pad = 60) {
        std::string text;
        for (int i = from; i < to; ++i) {
            text += entry_line(i, pad);
        }
        append(text);
    }
    void pass() { log_upload::upload_pending_batches(*up, *client); }
    // Returns a copy, made while the temporary guard still holds the lock, so the fields of one
    // result belong together even with a pass on another thread.
    log_upload::UploaderState state() { return **up->upload_lock().lock(); }
    // The wait still left on the fake clock, in whole seconds, or nullopt when no wait is set.
    // Being in back-off state and having a wait are separate things, and several tests rely on the
    // difference.
    std::optional<seconds> backoff() {
        auto at = state().next_allowed_at;
        if (!at) {
            return std::nullopt;
        }
        return duration_cast<seconds>(*at - clock.steady_now());
    }
    // The ids of the entries in requests the handler answered with 200.
    std::multiset<std::string> accepted_ids(const std::function<bool(const FakeRequest&)>& took) {
        std::multiset<std::string> out;
        for (const auto& r : server.requests()) {
            if (took(r)) {
                json body = json::parse(r.body);
                for (const auto& e : body["entries"]) {
                    out.insert(e.value("id", ""));
                }
            }
        }
        return out;
    }
    // Counts lines that contain the text, not occurrences: a line holding it twice still counts
    // once.
    size_t warnings_with(const LogCapture& log, const std::string& part) {
        size_t n = 0;
        for (const auto& l : log.lines()) {
            n += l.find(part) != std::string::npos;
        }
        return n;
    }
    std::vector<size_t> batch_sizes() {
        std::vector<size_t> out;
        for (const auto& r : server.requests()) {
            out.push_back(json::parse(r.body)["entries"].size());
        }
        return out;
    }
};

}  // namespace

TEST(LogUploadUploader, SendsTheExactRequestAndAdvancesTheCursor) {
    LogCapture log;
    Env env;
    // The expected body needs this installation's device id, which the test cannot know
    // beforehand.
    auto prefs = settings::load_preferences();
    // The first entry brings its own device id and name, which must survive. The second has
    // neither and must get the current ones; it also holds a bearer value and a path, nested in an
    // array, for the masking.
    env.append(
        R"({"ts":"2026-01-02T03:04:05+00:00","id":"w1","device_id":"old","device_name":"Old",)"
        R"("source":"desktop","prompt":"red car","outcome":"submitted","success":null,"message":null})"
        "\n"
        R"({"b":"Bearer zz","a":[{"p":"/home/kid/x"}]})"
        "\n");
    env.pass();

    auto requests = env.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const FakeRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/dravex-qwisp/ingest");
    EXPECT_EQ(r.header("authorization"), "Bearer " + env.token);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("expect"));
    // Compared byte for byte, so the order of keys counts: they are sorted at each level. Both
    // entries gain app_version and mod_version, and "/home/kid/x" keeps only its last part, as
    // "[REDACTED_PATH]/x".
    EXPECT_EQ(
        r.body,
        R"({"app_version":"0.2.654","device_id":")" + prefs.device_id +
            R"(","device_name":"Kid PC","entries":[)"
            R"({"app_version":"0.2.654","device_id":"old","device_name":"Old","id":"w1",)"
            R"("message":null,"mod_version":"0.5.1","outcome":"submitted","prompt":"red car",)"
            R"("source":"desktop","success":null,"ts":"2026-01-02T03:04:05+00:00"},)"
            R"({"a":[{"p":"[REDACTED_PATH]/x"}],"app_version":"0.2.654","b":"Bearer [REDACTED]",)"
            R"("device_id":")" +
            prefs.device_id +
            R"(","device_name":"Kid PC","mod_version":"0.5.1"}],"mod_version":"0.5.1"})");

    // The clock was not advanced during the pass, so the saved success time must equal this text
    // exactly.
    std::string at = support::rfc3339(env.clock.utc_now());
    auto size = std::filesystem::file_size(env.dir.file("prompts.jsonl"));
    EXPECT_EQ(log_upload::load_cursor(), (log_upload::UploadCursor{size, at}));
    EXPECT_TRUE(log.contains("INFO app_lib::log_upload log upload ok: 2 entries, 0 still queued"));
    auto snap = env.up->status_snapshot();
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->state, LogUploadState::idle);
    EXPECT_EQ(snap->uploaded_total, 2u);
    EXPECT_EQ(snap->last_success_at, at);
    EXPECT_EQ(snap->queued_entries, 0u);

    // Nothing new: no request, state idle.
    env.pass();
    EXPECT_EQ(env.server.request_count(), 1u);
}

TEST(LogUploadUploader, PassSendsUpToTenBatchesWhileEntriesRemain) {
    LogCapture log;
    Env env;
    env.append_entries(0, 1200);
    env.pass();
    // One pass sends all 1200 entries, with 500 as the most in one batch: 500 + 500 + 200.
    EXPECT_EQ(env.batch_sizes(), (std::vector<size_t>{500, 500, 200}));
    EXPECT_TRUE(log.contains("log upload ok: 500 entries, 700 still queued"));
    EXPECT_TRUE(log.contains("log upload ok: 500 entries, 200 still queued"));
    EXPECT_TRUE(log.contains("log upload ok: 200 entries, 0 still queued"));

    // Adds 6000 entries, which is twelve full batches. One pass stops after ten, so the count goes
    // from 3 to 13 and 6000 - 5000 = 1000 stay queued; the next pass sends those in two more.
    env.append_entries(1200, 7200);
    env.pass();
    EXPECT_EQ(env.server.request_count(), 13u);
    EXPECT_EQ(env.up->status_snapshot()->queued_entries, 1000u);
    env.pass();
    EXPECT_EQ(env.server.request_count(), 15u);

    std::set<std::string> ids;
    for (const auto& r : env.server.requests()) {
        json body = json::parse(r.body);
        for (const auto& e : body["entries"]) {
            ids.insert(e["id"].get<std::string>());
        }
    }
    EXPECT_EQ(ids.size(), 7200u);
}

TEST(LogUploadUploader, RejectedReplies) {
    struct Case {
        const char* name;
        // One entry or several makes a difference: a refused batch of several can be halved, a
        // single entry cannot.
        int entries;
        FakeResponse reply;
        size_t requests;
        LogUploadState state;
        std::optional<std::string> last_error;
        // Left empty where the wait is not one fixed number; backoff_set then still says whether
        // there has to be a wait at all.
        std::optional<int> backoff_secs;  // exact, when fixed
        bool backoff_set;
        // The batch limit after the reply. It starts at 500, and a 400 or 413 for a batch of two
        // halves it to 250; the other replies leave it alone.
        uint64_t limit;
        bool cursor_moved;
        std::string logged;
    } cases[] = {
        {"201", 2, reply(201), 1, LogUploadState::backoff, "upload rejected: 201", std::nullopt,
         true, 500, false, "log upload failed: 201; retry in "},
        {"400 one", 1, reply(400, {}, "bad entry Bearer abc"), 1, LogUploadState::idle,
         std::nullopt, std::nullopt, false, 500, false,
         "WARN app_lib::log_upload log upload 400: bad entry Bearer [REDACTED]"},
        {"400 many", 2, reply(400, {{"Retry-After", "5"}}), 1, LogUploadState::backoff,
         "upload rejected: 400", std::nullopt, true, 250, false, "log upload 400: "},
        {"413", 2, reply(413), 1, LogUploadState::backoff, "upload rejected: 413", std::nullopt,
         true, 250, false, "log upload failed: 413"},
        {"401", 2, reply(401), 1, LogUploadState::auth_rejected, "upload rejected: 401", 900, true,
         500, false, "401; retry in 900s"},
        {"403", 2, reply(403), 1, LogUploadState::auth_rejected, "upload rejected: 403", 900, true,
         500, false, "403; retry in 900s"},
        {"429", 2, reply(429, {{"Retry-After", "+120"}}), 1, LogUploadState::backoff,
         "upload rejected: 429", 120, true, 500, false, "429; retry in 120s"},
        {"429 date", 2, reply(429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), 1,
         LogUploadState::backoff, "upload rejected: 429", 60, true, 500, false, "60s"},
        {"503", 2, reply(503, {{"Retry-After", "5000"}}), 1, LogUploadState::offline,
         "upload rejected: 503", std::nullopt, true, 500, false, "log upload failed: 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Env env;
        env.server.set_handler([r = c.reply](const FakeRequest&) { return r; });
        // Plants an older success time, so that the check below can show a refused upload leaves
        // it as it was.
        ASSERT_TRUE(log_upload::save_cursor({0, "2025-12-31T00:00:00+00:00"}).ok());
        env.append_entries(0, c.entries);
        env.pass();
        EXPECT_EQ(env.server.request_count(), c.requests);
        auto st = env.state();
        EXPECT_EQ(st.state, c.state);
        EXPECT_EQ(st.last_error, c.last_error);
        EXPECT_EQ(st.max_batch_entries, c.limit);
        EXPECT_EQ(env.backoff().has_value(), c.backoff_set);
        if (c.backoff_secs) {
            EXPECT_EQ(env.backoff(), seconds(*c.backoff_secs));
        }
        auto cursor = log_upload::load_cursor();
        EXPECT_EQ(cursor.byte_offset != 0, c.cursor_moved);
        EXPECT_EQ(cursor.last_success_at, "2025-12-31T00:00:00+00:00");
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(st.in_flight, false);
    }
}

TEST(LogUploadUploader, NetworkFailuresNeverSendTheToken) {
    // In none of these cases may a request reach the server: a bad address, a bad scheme, plain
    // http to another host and a malformed token are stopped before sending.
    struct Case {
        std::string endpoint;  // "{port}" is the fake server's
        // Appended to the token. The line break in the last case would otherwise start a second
        // header line in the request.
        std::string token_suffix;
        std::string error_part;
    } cases[] = {
        {"", "", "upload network error: invalid upload endpoint URL"},
        {"127.0.0.1:{port}/dravex-qwisp/ingest", "", "invalid upload endpoint URL"},
        {"ftp://127.0.0.1:{port}/x", "", "unsupported upload endpoint scheme: ftp"},
        {"http://192.0.2.1:{port}/x", "", "refusing to send the device token over plain http"},
        {"http://127.0.0.1:{port}/dravex-qwisp/ingest", "\r\nX-Evil: 1",
         "device token holds control characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        LogCapture log;
        // Any text that is not empty keeps Env from using the server's address. The endpoint under
        // test is set afterwards, because it needs the port of the server that Env starts.
        Env env("placeholder");
        std::string endpoint = c.endpoint;
        if (auto at = endpoint.find("{port}"); at != std::string::npos) {
            // "{port}" has six characters, all replaced by the number. The case without the marker
            // is used as it stands.
            endpoint.replace(at, 6, std::to_string(env.server.port()));
        }
        ASSERT_TRUE(settings::set_upload_endpoint(endpoint).ok());
        env.token += c.token_suffix;
        env.append_entries(0, 2);
        env.pass();
        EXPECT_EQ(env.server.request_count(), 0u);
        auto st = env.state();
        // A refusal made on this side is filed as a network failure, so it counts as one failure
        // and is retried later like a lost connection.
        EXPECT_EQ(st.state, LogUploadState::offline);
        ASSERT_TRUE(st.last_error);
        EXPECT_NE(st.last_error->find(c.error_part), std::string::npos) << *st.last_error;
        EXPECT_EQ(st.consecutive_failures, 1u);
        EXPECT_TRUE(log.contains("log upload failed: network; retry in "));
    }
}

TEST(LogUploadUploader, EntriesHoldingASecretAreSteppedOverOnceAndTheRestGoes) {
    LogCapture log;
    Env env;
    // In JSON text the quote and the backslash are written with a backslash before them, so a
    // search for the token's plain characters in the raw line would not find it.
    env.token += "\"q\\";  // shows escaped in a JSON text
    env.api_key = "stored-key-without-prefix-123";
    auto secret_line = [](const std::string& id, const std::string& text) {
        return json{{"id", id}, {"message", "oops " + text}}.dump() + "\n";
    };
    env.append(entry_line(0) + secret_line("s1", env.token) + entry_line(2) +
               secret_line("s3", *env.api_key) + entry_line(4));
    // The second pass must change nothing: no further request, and no second warning for an entry
    // already stepped over.
    env.pass();
    env.pass();
    ASSERT_EQ(env.server.request_count(), 1u);
    EXPECT_EQ(env.accepted_ids([](const FakeRequest&) { return true; }),
              (std::multiset<std::string>{"e0", "e2", "e4"}));
    EXPECT_EQ(env.server.requests()[0].body.find("oops"), std::string::npos);
    // The cursor is past all five entries, including the two that were not sent; otherwise they
    // would be looked at again on the next pass.
    EXPECT_EQ(log_upload::load_cursor().byte_offset,
              std::filesystem::file_size(env.dir.file("prompts.jsonl")));
    // The first secret entry starts right behind e0, so its offset is the length of that line, 85
    // bytes.
    uint64_t s1_at = entry_line(0).size();
    EXPECT_TRUE(log.contains("WARN app_lib::log_upload log upload skipped the entry at byte " +
                             std::to_string(s1_at) + " of the event log: it holds a secret"));
    EXPECT_EQ(env.warnings_with(log, "it holds a secret"), 2u);

    // A batch of nothing but a secret moves the cursor past it without a request.
    env.append(secret_line("s5", env.token));
    env.pass();
    env.pass();
    EXPECT_EQ(env.server.request_count(), 1u);
    // Two warnings from before and one for s5. The entry was passed without any request, so the
    // queue is empty and no error remains.
    EXPECT_EQ(env.warnings_with(log, "it holds a secret"), 3u);
    EXPECT_EQ(env.up->status_snapshot()->queued_entries, 0u);
    EXPECT_EQ(env.state().state, LogUploadState::idle);
    EXPECT_FALSE(env.state().last_error);
}

// A stored key the key pattern takes only in part ("+" stops it) never leaves in part: the mask
// takes it whole, in each of its forms; a key the mask has not learnt is caught by the guard,
// which sees the entry as it was before the patterns, and the entry is stepped over.
TEST(LogUploadUploader, AStoredKeyNeverLeavesInPartOrInAnotherForm) {
    LogCapture log;
    Env env;
    // The '+' and the '/' divide the key into pieces, and a pattern that stops at '+' would leave
    // "Key/5678=abcdEF" behind.
    const std::string key = "xai-RT4stored+Key/5678=abcdEF";
    env.api_key = key;
    // The mask is shared by the whole process, so it is cleared first and then taught just this
    // key.
    support::secret_mask().forget_all();
    ASSERT_TRUE(support::secret_mask().add(key));
    // One message with the key in three forms: as stored, in capitals and in base64.
    env.append(json{{"id", "k1"},
                    {"message", "said " + key + " / XAI-RT4STORED+KEY/5678=ABCDEF / " +
                                    testsupport::base64(key)}}
                   .dump() +
               "\n");
    env.pass();
    ASSERT_EQ(env.server.request_count(), 1u);
    const std::string sent = env.server.requests()[0].body;
    // The base64 keeps its last character, which holds the end of the key and the padding's bits.
    EXPECT_NE(sent.find(R"("message":"said [REDACTED] / [REDACTED] / [REDACTED])"),
              std::string::npos)
        << sent;

    // Now the mask knows nothing, while env.api_key still holds the key. What stops the entry must
    // therefore be the check against the stored key.
    support::secret_mask().forget_all();
    env.append(json{{"id", "k2"}, {"message", "said " + key}}.dump() + "\n" + entry_line(3));
    env.pass();
    ASSERT_EQ(env.server.request_count(), 2u);
    // k2 is absent although its batch went out: the entry beside it, e3, was still delivered.
    EXPECT_EQ(env.accepted_ids([](const FakeRequest&) { return true; }),
              (std::multiset<std::string>{"k1", "e3"}));
    EXPECT_EQ(env.warnings_with(log, "it holds a secret"), 1u);
    for (const auto& r : env.server.requests()) {
        // "/5678" lies behind the '+', so finding it in a body would mean that the tail of the key
        // got through.
        EXPECT_EQ(r.body.find("/5678"), std::string::npos) << r.body;
    }
}

TEST(LogUploadUploader, BatchesThatCannotGoOnShowWhyWithoutLosingEntries) {
    struct Case {
        const char* name;
        std::function<void(Env&)> arrange;
        // Counted for one pass. Two passes run, hence the doubling in the check below.
        size_t requests;
        std::string error_part;
        LogUploadState state;
    } cases[] = {
        // Refused for what every body carries: no stall of this batch, nothing to wait out.
        {"device name holding a key prefix",
         [](Env&) { ASSERT_TRUE(settings::save_device_name("XAI-PC").ok()); }, 0,
         "refusing to upload payload containing secrets", LogUploadState::idle},
        {"cursor that cannot be saved",
         [](Env& env) { std::filesystem::create_directory(env.dir.file("upload_cursor.json")); }, 0,
         "", LogUploadState::backoff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        c.arrange(env);
        env.append_entries(0, 3);
        env.pass();
        // The second pass shows that the condition is stable: the same state, no wait added and no
        // entry given up for failing twice.
        env.pass();
        EXPECT_EQ(env.server.request_count(), c.requests * 2);
        auto st = env.state();
        // Compares the names and not the enum values, so that a mismatch prints readable text.
        EXPECT_EQ(log_upload::state_name(st.state), log_upload::state_name(c.state));
        ASSERT_TRUE(st.last_error);
        EXPECT_NE(st.last_error->find(c.error_part), std::string::npos) << *st.last_error;
        EXPECT_FALSE(st.next_allowed_at);
        EXPECT_EQ(env.up->status_snapshot()->queued_entries, 3u);
    }
}

// A batch whose cursor could not be moved past it would be sent again at every pass.
TEST(LogUploadUploader, ABatchWhoseCursorCannotBeSavedIsNotSentAndSaysWhyOnce) {
    struct Case {
        const char* name;
        std::function<void(Env&)> block;
        std::function<void(Env&)> unblock;
        std::string why;
    };
    // A vector and not an array, since one more case is added below on platforms that have
    // file-size limits.
    std::vector<Case> cases = {
        {"a folder at its name",
         [](Env& env) { std::filesystem::create_directory(env.dir.file("upload_cursor.json")); },
         [](Env& env) { std::filesystem::remove(env.dir.file("upload_cursor.json")); },
         "Is a directory"},
    };
#ifndef _WIN32  // the file-size limit stands in for a full disk
    // Keeps the limits as they were. The two lambdas below hold a reference to it, one to derive
    // the tight limit and one to put the old one back.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    cases.push_back({"a full disk",
                     [&old](Env&) {
                         // Only the pass writes a file meanwhile; the limit is the soft one.
                         struct rlimit tight = old;
                         // Eight bytes are too few for the cursor file, so writing it fails with
                         // "File too large".
                         tight.rlim_cur = 8;
                         // By default, writing past the limit raises this signal and ends the
                         // process. Ignored, it lets the write return an error, so this has to
                         // come before the limit is set.
                         std::signal(SIGXFSZ, SIG_IGN);
                         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
                     },
                     [&old](Env&) {
                         // Only the soft limit was lowered, and raising it again up to the
                         // unchanged hard limit needs no privilege.
                         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
                         std::signal(SIGXFSZ, SIG_DFL);
                     },
                     "File too large"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Env env;
        env.append_entries(0, 3);
        // Comes after the entries are written, because the small file-size limit would hit the
        // event log as well.
        c.block(env);
        env.pass();
        env.pass();
        c.unblock(env);
        EXPECT_EQ(env.server.request_count(), 0u);
        // Two passes ran into the obstacle, and it is reported once. The reason in brackets is the
        // system's own text for the error.
        EXPECT_EQ(env.warnings_with(log, "upload_cursor.json cannot be saved (" + c.why), 1u);
        EXPECT_EQ(env.state().state, LogUploadState::backoff);

        // The clock has not been advanced since the failures, yet this pass sends at once: the
        // back-off state carried no waiting time here.
        env.pass();
        EXPECT_EQ(env.server.request_count(), 1u);
        EXPECT_EQ(log_upload::load_cursor().byte_offset,
                  std::filesystem::file_size(env.dir.file("prompts.jsonl")));
    }
}

TEST(LogUploadUploader, LongFieldsAreCutAndAnEntryTooLargeAloneIsSteppedOver) {
    LogCapture log;
    Env env;
    // The fake endpoint takes up to 1'000'000 bytes and answers 413 above that, judged by the
    // actual size of the body.
    env.server.set_handler(
        [](const FakeRequest& r) { return reply(r.body.size() > 1'000'000 ? 413 : 200); });
    // Twenty fields of 60'000 characters make 1.2 million bytes, too many even when the entry is
    // sent alone. The entry named long has a single field of 2 million, and cutting that one field
    // is enough to get it through.
    json wide = {{"id", "wide"}};
    for (int i = 0; i < 20; ++i) {
        wide["field" + std::to_string(i)] = std::string(60'000, 'w');
    }
    std::string long_line =
        json{{"id", "long"}, {"prompt", std::string(2'000'000, 'p')}, {"message", "m"}}.dump() +
        "\n";
    env.append(entry_line(0) + long_line + wide.dump() + "\n" + entry_line(3));
    env.pass();

    // Repeats the handler's size rule, so that only the requests answered with 200 are counted.
    auto took = [](const FakeRequest& r) { return r.body.size() <= 1'000'000; };
    EXPECT_EQ(env.accepted_ids(took), (std::multiset<std::string>{"e0", "long", "e3"}));
    EXPECT_EQ(env.server.request_count(), 4u);
    EXPECT_EQ(log_upload::load_cursor().byte_offset,
              std::filesystem::file_size(env.dir.file("prompts.jsonl")));
    // The offset of the wide entry: the two lines before it, at the length they have in the file
    // and not at the shortened length that was sent.
    uint64_t wide_at = entry_line(0).size() + long_line.size();
    EXPECT_TRUE(log.contains("log upload skipped the entry at byte " + std::to_string(wide_at) +
                             " of the event log: the endpoint found it too large (413)"));
    EXPECT_EQ(env.warnings_with(log, "skipped the entry"), 1u);
    // Giving up an oversized entry is a way forward and not a failure of the endpoint, so no wait
    // is left behind.
    EXPECT_FALSE(env.state().next_allowed_at);
}

TEST(LogUploadUploader, AnEndpointRefusingEverythingLosesNothingAndBacksOff) {
    LogCapture log;
    Env env;
    // Atomic because the test sets it while the handler reads it from the server's side.
    std::atomic<bool> accepting{false};
    env.server.set_handler([&](const FakeRequest& r) {
        // Once accepting is set, a batch is still refused whole if e3 is in it, so its neighbours
        // get through only in batches without it.
        bool has_bad = r.body.find(R"("id":"e3")") != std::string::npos;
        return reply(accepting && !has_bad ? 200 : 400);
    });
    env.append_entries(0, 15);
    auto passes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            env.pass();
            env.clock.advance(seconds(1100));  // past any back-off
        }
    };
    // Eight or nine halvings, depending on rounding, bring the limit from 500 down to 1, so twelve
    // passes leave some for refusals of single entries.
    passes(12);  // halves down to one entry a batch, then a run of one-entry refusals
    auto st = env.state();
    // When everything is refused, the fault may lie with the endpoint and not with an entry. The
    // cursor must not move, and no entry may be skipped.
    EXPECT_EQ(log_upload::load_cursor().byte_offset, 0u);
    EXPECT_EQ(st.state, LogUploadState::backoff);
    EXPECT_EQ(st.last_error, "upload rejected: 400");
    EXPECT_TRUE(st.next_allowed_at);
    EXPECT_EQ(st.max_batch_entries, 1u);
    EXPECT_EQ(env.warnings_with(log, "skipped the entry"), 0u);

    // Once it takes entries again, only the one it keeps refusing is given up.
    accepting = true;
    passes(60);
    auto took = [](const FakeRequest& r) {
        return r.body.find(R"("id":"e3")") == std::string::npos;
    };
    std::multiset<std::string> want;
    for (int i = 0; i < 15; ++i) {
        if (i != 3) {
            want.insert("e" + std::to_string(i));
        }
    }
    auto got = env.accepted_ids(took);
    // Compared as sets of distinct ids: the point is that each of the fourteen good entries
    // arrived and that e3 did not.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              std::set<std::string>(want.begin(), want.end()));
    EXPECT_EQ(log_upload::load_cursor().byte_offset,
              std::filesystem::file_size(env.dir.file("prompts.jsonl")));
    EXPECT_EQ(env.warnings_with(log, "skipped the entry"), 1u);
    // The three entries before e3 have one-digit ids and so equal length: 3 * 85 = 255.
    EXPECT_TRUE(log.contains("skipped the entry at byte " +
                             std::to_string(3 * entry_line(0).size()) +
                             " of the event log: the endpoint refused it (400)"));
}

TEST(LogUploadUploader, GatesAndForce) {
    LogCapture log;
    Env env;
    env.append_entries(0, 1);
    ASSERT_TRUE(settings::set_upload_enabled(false).ok());
    // Switched off by the user, a pass ends silently: no request, no log line and no error state.
    env.pass();
    EXPECT_EQ(env.server.request_count(), 0u);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(env.state().state, LogUploadState::idle);

    ASSERT_TRUE(settings::set_upload_enabled(true).ok());
    env.token_stored = false;
    env.pass();
    // The missing token is reported for the first pass only; the exact comparison of the log below
    // would fail on a second line.
    env.pass();
    EXPECT_EQ(env.state().state, LogUploadState::missing_token);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN app_lib::log_upload log upload "
                                                    "disabled: no device token saved "
                                                    "(device_name=Kid PC)"});

    // Forced past the token gate with no token stored: the batch fails without back-off, and
    // says so.
    ScopedEnv force("DRAVEX_QWISP_FORCE_UPLOAD", "1");
    // Calls the single-batch function directly, because its result carries the error text, which
    // pass() does not hand out.
    EXPECT_EQ(log_upload::upload_one_batch(*env.up, *env.client).error, "no device token");
    EXPECT_EQ(env.state().state, LogUploadState::backoff);
    EXPECT_EQ(env.state().last_error, "no device token");
    // Without a waiting time, a token saved later can be used by the next pass straight away.
    EXPECT_FALSE(env.state().next_allowed_at);
    EXPECT_EQ(env.server.request_count(), 0u);
}

// While the preferences cannot be read the user's choice and endpoint are unknown: nothing is
// tried, not even when forced, and never the default endpoint.
TEST(LogUploadUploader, NothingIsTriedWhilePreferencesCannotBeRead) {
    Env env;
    env.append_entries(0, 1);
    const auto prefs = env.dir.file("preferences.json");
    // A folder in the file's place makes reading fail with something other than "not found". With
    // an entry inside it, it cannot be replaced by renaming a file over it either.
    std::filesystem::remove(prefs);
    std::filesystem::create_directories(prefs / "inside");
    ScopedEnv force("DRAVEX_QWISP_FORCE_UPLOAD", "1");
    env.pass();
    EXPECT_EQ(env.server.request_count(), 0u);
    // The dereference is safe from an empty optional, since gtest evaluates the streamed part only
    // when the expectation fails.
    EXPECT_FALSE(env.state().last_error) << *env.state().last_error;
    EXPECT_EQ(log_upload::load_cursor().byte_offset, 0u);
}

TEST(LogUploadUploader, FlushAgainstASilentServerFailsByItsOwnTimeout) {
    LogCapture log;
    Env env;
    env.server.set_handler([](const FakeRequest&) {
        FakeResponse r;
        // The request is received but gets no answer, so only the client's own time-out can end
        // it.
        r.hang = true;
        return r;
    });
    // The flush below gets 800 ms as the time-out of a request and 60 seconds as its own limit,
    // far enough apart that the request gives up first.
    env.append_entries(0, 3);
    // True: the pass ended within the limit, by the request's own time-out.
    EXPECT_TRUE(log_upload::flush_pass(env.up, milliseconds(800), seconds(60)));
    EXPECT_EQ(env.state().state, LogUploadState::offline);
    EXPECT_TRUE(log.contains("log upload failed: network"));
    EXPECT_FALSE(log.contains("timed out after 5s"));
}

TEST(LogUploadUploader, FlushLimitAbandonsTheBatchUnderWay) {
    LogCapture log;
    Env env;
    // The first batch is answered at once and the second never, so the limit falls on the
    // second. The limit leaves room for a busy machine under a sanitizer to read and send the
    // first batch (4 s did not always).
    std::atomic<int> answered{0};
    env.server.set_handler([&answered](const FakeRequest&) {
        FakeResponse r;
        // The counter is compared before it is raised: the first request sees 0 and is answered,
        // the second sees 1 and hangs.
        r.hang = answered++ > 0;
        return r;
    });
    // Enough for three batches, so that one is still outstanding behind the batch that hangs.
    env.append_entries(0, 1200);
    EXPECT_FALSE(log_upload::flush_pass(env.up, seconds(30), seconds(12)));
    EXPECT_TRUE(log.contains("WARN app_lib::log_upload log upload exit flush timed out after 5s"));
    // The abandoned pass goes on alone and lets go of the uploader when it is over: its batch
    // released the slot without back-off, no batch followed, and the first batch's cursor stays.
    for (int i = 0; i < 3000 && env.up.use_count() > 1; ++i) {
        // At most 3000 sleeps of 10 ms, 30 seconds in all. The hung request ends by its own
        // 30-second time-out, part of which had already passed when the flush gave up.
        std::this_thread::sleep_for(milliseconds(10));
    }
    // A count of one is Env's own share. Only then has the pass let go, and the state read below
    // is final.
    ASSERT_EQ(env.up.use_count(), 1) << "the abandoned pass never ended";
    auto st = env.state();
    EXPECT_FALSE(st.in_flight);
    EXPECT_EQ(st.state, LogUploadState::idle);
    EXPECT_FALSE(st.next_allowed_at);
    EXPECT_FALSE(st.last_error);
    // The answered batch and the hung one; the remaining 200 entries were not tried after the
    // limit.
    EXPECT_EQ(env.server.request_count(), 2u);
    // Added up line by line because the length grows with the digits of the id: 10 * 85 + 90 * 86
    // + 400 * 87 = 43390 bytes.
    uint64_t first_batch = 0;
    for (int i = 0; i < 500; ++i) {
        first_batch += entry_line(i).size();
    }
    EXPECT_EQ(log_upload::load_cursor().byte_offset, first_batch);
}

TEST(LogUploadUploader, LoopRunsAfterTheFirstWaitAndOnTicks) {
    Env env;
    env.append_entries(0, 1);
    // Declared after env, so the thread is joined by its destructor before the uploader and client
    // it refers to are destroyed.
    std::jthread loop([&](std::stop_token stop) {
        log_upload::run_upload_loop(*env.up, *env.client, {milliseconds(300), milliseconds(300)},
                                    stop);
    });
    EXPECT_TRUE(env.server.wait_for_requests(1, seconds(30)));  // first wait
    env.append_entries(1, 2);
    EXPECT_TRUE(env.server.wait_for_requests(2, seconds(30)));  // tick: nothing woke the loop
    // The stop is requested first and the loop woken second. The other way round, it could wake,
    // see no stop and go back to waiting.
    loop.request_stop();
    env.notifier.notify_waiters();
}

// With the first wait and the ticks an hour away, only wake-ups can run a pass.
TEST(LogUploadUploader, LoopRunsOnWakeUps) {
    Env env;
    env.append_entries(0, 1);
    std::jthread loop([&](std::stop_token stop) {
        log_upload::run_upload_loop(*env.up, *env.client, {hours(1), hours(1)}, stop);
    });
    for (size_t n = 1; n <= 2; ++n) {
        // Waits until the loop is seen waiting on the notifier, so that the wake-up below finds
        // someone to receive it. With waits of an hour, a wake-up that went unnoticed would not be
        // made up for in time.
        for (int i = 0; i < 3000 && env.notifier.waiting() == 0; ++i) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_GT(env.notifier.waiting(), 0);
        env.append_entries(static_cast<int>(n) - 1, static_cast<int>(n));
        env.notifier.notify_waiters();
        EXPECT_TRUE(env.server.wait_for_requests(n, seconds(30)));
    }
    loop.request_stop();
    env.notifier.notify_waiters();
    // Joined by hand and not left to the destructor, so that the loop is over and the count in the
    // next line cannot change any more.
    loop.join();
    EXPECT_EQ(env.server.request_count(), 2u);
}

// A throw of any kind inside a pass is logged and the pass ends; the exit flush still returns.
TEST(LogUploadUploader, PassBarrierTakesEveryException) {
    LogCapture log;
    Env env;
    env.append_entries(0, 1);
    auto data = log_upload::LocalData::real();
    // An int is not a std::exception, so a barrier that caught only that type would let it through
    // and end the process.
    data.apply_pending_provisioning = [] { throw 42; };
    // A second uploader with its own data callbacks; it shares Env's clock and notifier, and
    // env.up is not used in this test.
    auto up = std::make_shared<log_upload::Uploader>(env.clock, &env.notifier, std::move(data));
    EXPECT_TRUE(log_upload::flush_pass(up, seconds(30), seconds(60)));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR app_lib::log_upload log upload pass "
                                                    "failed: unknown exception"});
    // The provisioning step runs before anything is sent, so a throw there means no request at
    // all.
    EXPECT_EQ(env.server.request_count(), 0u);
}

// The limit lets go of a pass still under way; that pass keeps the uploader it runs on, however
// soon the caller drops its own share.
TEST(LogUploadUploader, PassCutOffByTheLimitKeepsItsUploader) {
    Env env;
    env.append_entries(0, 1);
    // go holds the pass back inside its provisioning step until the test allows it on; gone
    // reports that the uploader has been deleted.
    std::promise<void> go;
    std::promise<void> gone;
    auto data = log_upload::LocalData::real();
    // A shared future can be copied, and so can the lambda holding it, which std::function asks of
    // what it stores.
    data.apply_pending_provisioning = [going = go.get_future().share()] { going.wait(); };
    // Once released, the pass goes on to upload, so it needs a token and key from Env like any
    // other pass.
    data.device_token_configured = [] { return true; };
    data.load_device_token = [&env] { return std::optional<std::string>(env.token); };
    data.load_api_key = [&env] { return env.api_key; };
    // The custom deleter sets gone after the delete, so a ready future means that the last owner
    // has let go and the destructor has run.
    std::shared_ptr<log_upload::Uploader> up(
        new log_upload::Uploader(env.clock, &env.notifier, std::move(data)),
        [&gone](log_upload::Uploader* u) {
            delete u;
            gone.set_value();
        });
    // The pass is stuck on go, so it cannot finish in time on any machine, and false is certain.
    EXPECT_FALSE(log_upload::flush_pass(up, seconds(30), milliseconds(1)));
    // Dropped while the pass is still held, which leaves the pass as the only owner from here on.
    up.reset();
    go.set_value();  // the pass goes on with its uploader: freed memory on the old code
    // Waiting here also keeps env and the promises alive until the pass no longer uses them.
    EXPECT_EQ(gone.get_future().wait_for(seconds(60)), std::future_status::ready);
}

TEST(LogUploadUploader, ConcurrencyOnlyOneBatchInFlight) {
    Env env;
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    env.server.set_handler([&](const FakeRequest&) {
        // The value after the increment, so this request counts itself.
        int now = ++in_flight;
        int seen = max_in_flight.load();
        // Raises the maximum without a lock. If another thread changed it meanwhile, the exchange
        // fails and puts the current value in seen; the loop ends once the stored maximum is at
        // least now.
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        // Keeps each request open for a moment, so that a second batch sent at the same time would
        // overlap with it and be counted.
        std::this_thread::sleep_for(milliseconds(30));
        --in_flight;
        return FakeResponse{};
    });
    env.append_entries(0, 3000);
    std::vector<std::thread> passes;
    // One client for each of the four threads; what they share is the uploader, whose one-batch
    // rule is under test.
    std::vector<std::unique_ptr<log_upload::IngestClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(log_upload::IngestClient::create(seconds(30)).value());
    }
    // 3000 entries are six batches of 500, so six rounds are enough even if each round gets only
    // one batch through.
    for (int round = 0; round < 6; ++round) {
        for (auto& c : clients) {
            // c refers to an element of clients, which is filled before the rounds begin, so the
            // reference stays valid while the thread runs.
            passes.emplace_back([&env, &c] { log_upload::upload_pending_batches(*env.up, *c); });
        }
        for (auto& t : passes) {
            t.join();
        }
        passes.clear();
    }
    EXPECT_EQ(max_in_flight.load(), 1);
    std::multiset<std::string> ids;
    for (const auto& r : env.server.requests()) {
        json body = json::parse(r.body);
        for (const auto& e : body["entries"]) {
            ids.insert(e["id"].get<std::string>());
        }
    }
    // The two counts work together: 3000 ids in total and 3000 distinct ones mean that no entry
    // was lost and none was sent twice.
    EXPECT_EQ(ids.size(), 3000u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3000u);
}
