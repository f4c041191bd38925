/*
 * Checks the path of a prompt event from its fields to a line in prompts.jsonl. build_event stamps
 * the time, adds the device identity and redacts the message; append_event refuses what still
 * holds a key prefix and adds one JSON line; log_submitted and log_outcome go the whole way in one
 * call. The first two tests look at to_json_line alone, the others read the file back from a
 * temporary data folder. The secret mask is shared by the whole process, so tests that fill it
 * also empty it.
 */
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_log/event_log.h"
#include "settings/secrets.h"
#include "settings/settings.h"
#include "support/base64.h"
#include "support/log_capture.h"
#include "support/log_upload_fixtures.h"
#include "support/secret_mask.h"

using event_log::PromptEvent;
using log_upload_test::read_all;
using log_upload_test::TempDataDir;

TEST(EventLog, LineBytesInDeclaredOrderWithOptionalKeysLeftOut) {
    PromptEvent base{"2026-01-02T03:04:05+00:00",
                     "w1",
                     "dev",
                     "",
                     "desktop",
                     "red car",
                     "submitted",
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     std::nullopt};
    // A missing success or message is still written, as null, while prompt_id, call_id and
    // script_excerpt lose their key altogether when they have no value.
    EXPECT_EQ(event_log::to_json_line(base),
              R"({"ts":"2026-01-02T03:04:05+00:00","id":"w1","device_id":"dev","device_name":"",)"
              R"("source":"desktop","prompt":"red car","outcome":"submitted","success":null,)"
              R"("message":null})");

    PromptEvent call = base;
    call.outcome = "error";
    call.success = false;
    // An empty message is a value, not a missing one: it must come out as "" where the base event
    // has null.
    call.message = "";
    call.call_id = "c1";
    EXPECT_EQ(event_log::to_json_line(call),
              R"({"ts":"2026-01-02T03:04:05+00:00","id":"w1","device_id":"dev","device_name":"",)"
              R"("source":"desktop","prompt":"red car","outcome":"error","success":false,)"
              R"("message":"","call_id":"c1"})");

    PromptEvent all = base;
    all.success = true;
    all.message = "ok";
    all.prompt_id = "w1";
    all.call_id = "c1";
    all.script_excerpt = "x";
    // Matching up to the closing brace fixes the order of the three optional keys and shows that
    // nothing follows script_excerpt.
    EXPECT_NE(
        event_log::to_json_line(all).find(
            R"("success":true,"message":"ok","prompt_id":"w1","call_id":"c1","script_excerpt":"x"})"),
        std::string::npos);
}

TEST(EventLog, EscapesOnlyWhatJsonRequiresAndSurvivesAnyBytes) {
    PromptEvent e{"t",          "i",          "d",          "n",
                  "s",          "",           "submitted",  std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The slash and the valid two-byte and four-byte characters must pass unchanged. The last two
    // bytes are not valid UTF-8: 0xFF never is, and 0xC3 opens a two-byte character that never
    // ends. Each becomes its own U+FFFD (EF BF BD), so the line stays readable as JSON.
    e.prompt = std::string("q\"b\\/\b\t\n\f\r\x01\x1f\xC3\xA9\xF0\x9F\x9A\x97") + "\xFF\xC3";
    std::string line = event_log::to_json_line(e);
    EXPECT_NE(line.find(R"("prompt":"q\"b\\/\b\t\n\f\r\u0001\u001f)"
                        "\xC3\xA9\xF0\x9F\x9A\x97\xEF\xBF\xBD\xEF\xBF\xBD\""),
              std::string::npos)
        << line;
}

TEST(EventLog, BuildTakesIdentityFromPreferencesAndRedactsOnlyTheMessage) {
    TempDataDir dir;
    ASSERT_TRUE(settings::save_device_name("Kid PC").ok());
    auto prefs = settings::load_preferences();
    // The same bearer text goes in as prompt and as message, which shows that the patterns are
    // applied to the message and leave the prompt as typed.
    auto e = event_log::build_event("w1", "voice", "Bearer abc", "success", true,
                                    "failed at /home/kid/x with Bearer abc", std::nullopt,
                                    std::nullopt, std::nullopt);
    EXPECT_EQ(e.device_id, prefs.device_id);
    EXPECT_EQ(e.device_name, "Kid PC");
    EXPECT_EQ(e.prompt, "Bearer abc");
    EXPECT_EQ(e.message, "failed at [REDACTED_PATH]/x with Bearer [REDACTED]");
    // The fraction of a second may be absent or have 3, 6 or 9 digits, but the offset must be
    // written as +00:00, not as Z.
    EXPECT_TRUE(std::regex_match(
        e.ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << e.ts;
}

TEST(EventLog, AppendCreatesTheFolderAndEndsEachLine) {
    TempDataDir dir;
    auto nested = dir.path() / "a" / "b";
    // Nothing has created a/b yet, so the first event has to make both folders.
    log_upload_test::ScopedEnv env("DRAVEX_QWISP_APP_DATA_DIR", nested);
    event_log::log_submitted("w1", "desktop", "red car", "w1");
    // The excerpt is only white space and trims to nothing, so the line must end right after
    // prompt_id, without a script_excerpt key.
    event_log::log_outcome("w1", "desktop", "red car", false, "Cancelled by stop", "  \n ", "w1");
    std::string text = read_all(nested / "prompts.jsonl");
    auto first_lf = text.find('\n');
    ASSERT_NE(first_lf, std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    std::string second = text.substr(first_lf + 1);
    EXPECT_NE(
        second.find(
            R"("outcome":"error","success":false,"message":"Cancelled by stop","prompt_id":"w1"})"
            "\n"),
        std::string::npos)
        << second;
}

TEST(EventLog, SecretGuardRefusesThePrefixInAnyFieldAndCase) {
    TempDataDir dir;
    struct Case {
        std::string prompt;
        std::optional<std::string> message;
        bool written;
    } cases[] = {
        {"spawn XaI-", std::nullopt, false},
        {"plain", "key xai-", false},              // no key character after it: not redacted
        {"plain", "key xai-abc1", true},           // redacted before the guard looks
        {"plain", "naïve xai\xE2\x80\x91", true},  // a non-ASCII hyphen is not the prefix
    };
    for (const auto& c : cases) {
        // build_event does not redact the prompt, so the prefix in the first case reaches the
        // guard as it was typed.
        auto e = event_log::build_event("w", "desktop", c.prompt, "success", true, c.message,
                                        std::nullopt, std::nullopt, std::nullopt);
        auto st = event_log::append_event(e);
        if (c.written) {
            EXPECT_TRUE(st.ok()) << c.prompt << st.error();
        } else {
            // The refusal is a failed status, not an exception, and the fixed text repeats nothing
            // of the event.
            ASSERT_FALSE(st.ok()) << c.prompt;
            EXPECT_EQ(st.error(), "refusing to write secrets to prompt log");
        }
    }
    std::string text = read_all(dir.file("prompts.jsonl"));
    EXPECT_NE(text.find("key [REDACTED]"), std::string::npos);
    // The four cases share one file and two are accepted, so two line ends mean that a refused
    // event left nothing behind, not even an empty line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(EventLog, TornLastLineIsEndedBeforeTheNextEvent) {
    TempDataDir dir;
    log_upload_test::write_all(dir.file("prompts.jsonl"), "{\"ts\":\"cut sho");
    event_log::log_submitted("w2", "desktop", "blue bus");
    std::string text = read_all(dir.file("prompts.jsonl"));
    // The cut text is kept, not repaired: its 14 characters, the added line end and the opening
    // brace of the new event make up the 16 compared.
    ASSERT_EQ(text.substr(0, 16), "{\"ts\":\"cut sho\n{");
    EXPECT_NE(text.find("\"id\":\"w2\""), std::string::npos);
}

TEST(EventLog, ConcurrencyLinesNeverInterleave) {
    TempDataDir dir;
    (void)settings::load_preferences();
    const int threads = 8;
    const int per_thread = 100;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            // Every thread has its own letter and length, from 5000 a's to 5007 h's, so a mixed
            // line would break the brace checks or the count of ids below.
            std::string big(5000 + t, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i) {
                event_log::log_submitted(std::to_string(t) + "-" + std::to_string(i), "game", big);
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    std::string text = read_all(dir.file("prompts.jsonl"));
    std::set<std::string> ids;
    size_t pos = 0;
    // pos ends just past the last line end; if it equals the file size, no unfinished line
    // follows.
    for (size_t lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1) {
        std::string line = text.substr(pos, lf - pos);
        ASSERT_EQ(line.front(), '{');
        ASSERT_EQ(line.back(), '}');
        // The search text is 6 characters long, and its opening quote keeps it from matching
        // inside device_id.
        auto at = line.find("\"id\":\"") + 6;
        ids.insert(line.substr(at, line.find('"', at) - at));
    }
    EXPECT_EQ(pos, text.size());
    // Ids such as 3-57 are unique across threads, so 800 different ones mean that no event was
    // lost.
    EXPECT_EQ(ids.size(), static_cast<size_t>(threads * per_thread));
}

// The stored token and key are never written, raw or JSON-escaped, in a field of free text; they
// need not look like secrets to the redaction patterns. Time stamps, ids and enum words are
// written as they are, whatever the mask holds.
TEST(EventLog, StoredSecretsNeverReachTheFile) {
    TempDataDir dir;
    log_upload_test::ScopedEnv keyring("DRAVEX_QWISP_TEST_KEYRING", "memory");
    log_upload_test::ScopedEnv no_forced_token("DRAVEX_QWISP_TEST_DEVICE_TOKEN", nullptr);
    // The store is handed the same mask the event log uses, so saving the token and the key is
    // what makes them known; the test never adds them itself.
    settings::SecretStore store{{"dravex-qwisp", nullptr, [] {}, &support::secret_mask()}};
    // The quote and the backslash make the JSON form differ from the raw one: tok"en\9Zq turns
    // into tok\"en\\9Zq. The prompt below carries the first form, the message the second.
    const std::string token = "tok\"en\\9Zq";
    const std::string key = "grok-key-7781";
    ASSERT_TRUE(store.save_device_token(token).ok());
    ASSERT_TRUE(store.save_api_key(key).ok());
    const std::string id = "wish-0001-game";
    // With the id and an outcome word in the mask too, the checks below can tell masked free text
    // from fields that are written as they are.
    ASSERT_TRUE(support::secret_mask().add(id));
    ASSERT_TRUE(support::secret_mask().add("submitted"));

    event_log::log_submitted(id, "desktop", "my token is " + token, id);
    // The id is passed three times: it must survive as id and as call_id, yet be masked inside the
    // prompt.
    event_log::log_outcome(id, "game", "p " + id, false,
                           "ingest said {\"token\":\"tok\\\"en\\\\9Zq\"}", "key=" + key,
                           std::nullopt, id);
    support::secret_mask().forget_all();

    const std::string text = read_all(dir.file("prompts.jsonl"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    for (const std::string& secret : {std::string("tok\"en"), std::string("tok\\\"en"), key}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_NE(text.find(R"("id":"wish-0001-game","device_id")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("prompt":"my token is [REDACTED]","outcome":"submitted")"),
              std::string::npos)
        << text;
    // Only the first event can match: it has no call_id, so its prompt_id is the last key before
    // the brace.
    EXPECT_NE(text.find(R"("prompt_id":"wish-0001-game"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("prompt":"p [REDACTED]","outcome":"error")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("script_excerpt":"key=[REDACTED]")"), std::string::npos) << text;
}

// A stored key that the key pattern takes only in part, and the other forms it may take (whole
// upper or lower case, base64 inside a larger encoded text), leave nothing of it in the file.
TEST(EventLog, StoredKeyLeavesNoPartOfItInAnyForm) {
    TempDataDir dir;
    log_upload_test::ScopedEnv keyring("DRAVEX_QWISP_TEST_KEYRING", "memory");
    log_upload_test::ScopedEnv no_forced_token("DRAVEX_QWISP_TEST_DEVICE_TOKEN", nullptr);
    settings::SecretStore store{{"dravex-qwisp", nullptr, [] {}, &support::secret_mask()}};
    const std::string key = "xai-RT4stored+Key/5678=abcdEF";
    ASSERT_TRUE(store.save_api_key(key).ok());
    // The 8 bytes in front of the key are not a multiple of 3, so the key starts in the middle of
    // a base64 group and its characters differ from those of the key encoded alone.
    const std::string in_json = testsupport::base64("{\"key\":\"" + key + "\"}");
    const std::string url_safe = testsupport::base64(key, true);

    // The prompt holds the key in lower case, prefix included. It is written only if the mask
    // takes the key out before the prefix guard looks; the count of two lines below depends on
    // that.
    event_log::log_submitted("w1", "desktop", "use xai-rt4stored+key/5678=abcdef now");
    event_log::log_outcome("w1", "desktop", "p", false,
                           "upstream said " + key + " and XAI-RT4STORED+KEY/5678=ABCDEF",
                           "auth " + in_json + " url " + url_safe, std::nullopt, std::nullopt);
    support::secret_mask().forget_all();

    const std::string text = read_all(dir.file("prompts.jsonl"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    // The digits 5678 come after the "+" where the key pattern stops and are the same in upper and
    // lower case. The two slices lie wholly within the encoded key: its 29 bytes fill characters
    // 11 to 48 of in_json, and the slice takes 14 to 43.
    for (const std::string& part :
         {std::string("5678"), in_json.substr(14, 30), url_safe.substr(2, 30)}) {
        EXPECT_EQ(text.find(part), std::string::npos) << part << " in " << text;
    }
    EXPECT_NE(text.find(R"("message":"upstream said [REDACTED] and [REDACTED]")"),
              std::string::npos)
        << text;
}

#ifndef _WIN32  // the file-size limit stands in for a full disk
// A full disk takes part of an event; the file is cut back to the whole lines it held, and the
// next event, once there is room, follows them.
TEST(EventLog, AppendCutShortLeavesTheFileAsItWas) {
    TempDataDir dir;
    testsupport::LogCapture log;
    event_log::log_submitted("w1", "desktop", "red car");
    const auto events = dir.file("prompts.jsonl");
    const std::string before = read_all(events);
    ASSERT_FALSE(before.empty());
    // The prompt alone is 3300 bytes, more than the 1887 the limit below leaves free, so the line
    // cannot fit.
    auto big =
        event_log::build_event("w2", "desktop", std::string(3300, 'x'), "submitted", std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    support::Status st;
    {
        // Only this thread writes a file meanwhile; the limit is the soft one, so it can be put
        // back.
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit tight = old;
        tight.rlim_cur = before.size() + 1887;
        // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write fail with an error instead, so it must be set before the limit is lowered
        // and put back after the limit is raised.
        auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        st = event_log::append_event(big);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        std::signal(SIGXFSZ, old_handler);
    }
    // The result is checked only now because a fatal assertion leaves the test at once and, inside
    // the block, would keep the tight limit for later tests.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(read_all(events), before);
    EXPECT_EQ(log.count("WARN app_lib::event_log Events are not written to"), 1u);

    event_log::log_submitted("w3", "desktop", "blue bus");
    const std::string after = read_all(events);
    ASSERT_EQ(after.rfind(before, 0), 0u);
    // The next event must start at the very byte where the old content ended, with no rest of w2
    // and no blank line between.
    EXPECT_EQ(after.find("{\"ts\":", before.size()), before.size()) << after;
    EXPECT_NE(after.find("\"id\":\"w3\""), std::string::npos);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << after;
}
#endif

#ifndef _WIN32  // links need a privilege on Windows, which refuses to remove a file that is open
// A link, a folder or a pipe named prompts.jsonl is never written through; the warning comes once
// per change of state, not once per event.
TEST(EventLog, LinkOrNonFileIsNeverWrittenAndWarnsOncePerChange) {
    TempDataDir dir;
    (void)settings::load_preferences();
    const auto events = dir.file("prompts.jsonl");
    // The link's target lies beside the data folder and borrows its unique name, so it outlives
    // the removals in the loop and can be checked at the end.
    const auto outside = dir.path().parent_path() / (dir.path().filename().string() + "-outside");
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"symbolic link",
         [&] {
             log_upload_test::write_all(outside, "");
             std::filesystem::create_symlink(outside, events);
         }},
        {"folder", [&] { std::filesystem::create_directory(events); }},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(events.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The obstacle is in place before the capture starts, and each case has its own capture,
        // so the counts begin at zero.
        c.make();
        testsupport::LogCapture log;
        for (int i = 0; i < 3; ++i) {
            event_log::log_submitted("w" + std::to_string(i), "desktop", "red car");
        }
        EXPECT_EQ(log.count("WARN app_lib::event_log Events are not written to"), 1u);
        // remove_all deletes a link itself, not what it points to, so the outside file stays for
        // the last check.
        std::filesystem::remove_all(events);

        // With the path free again, the next event creates a plain file and reports the change
        // back once.
        event_log::log_submitted("back", "desktop", "red car");
        EXPECT_EQ(log.count("INFO app_lib::event_log Events are written to"), 1u);
        EXPECT_NE(read_all(events).find("\"id\":\"back\""), std::string::npos);
        // The name must be free before the next case can make its own obstacle there.
        std::filesystem::remove(events);
    }
    EXPECT_EQ(read_all(outside), "");
    std::filesystem::remove(outside);
}
#endif

#ifndef _WIN32  // Windows refuses to rename or remove a file that is open
// The file stays open between events, yet a file moved away, removed or replaced is let go and
// the next event goes to the file now at the path.
TEST(EventLog, ReplacedOrRemovedFileIsReopened) {
    TempDataDir dir;
    const auto events = dir.file("prompts.jsonl");
    event_log::log_submitted("first", "desktop", "red car");
    // An open descriptor follows a renamed file, so without a check of the path the second event
    // would land in moved.jsonl.
    std::filesystem::rename(events, dir.file("moved.jsonl"));
    event_log::log_submitted("second", "desktop", "red car");
    // Here the descriptor would still accept writes, but into a file that no longer has a name,
    // and the third event would be lost.
    std::filesystem::remove(events);
    event_log::log_submitted("third", "desktop", "red car");
    struct stat st {};
    ASSERT_EQ(::stat(events.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    log_upload_test::write_all(dir.file("new.jsonl"), "{\"replaced\":1}\n");
    // The rename swaps in another file without the path ever being empty, so testing only whether
    // the path exists would not notice it.
    std::filesystem::rename(dir.file("new.jsonl"), events);
    event_log::log_submitted("fourth", "desktop", "red car");

    const std::string moved = read_all(dir.file("moved.jsonl"));
    EXPECT_NE(moved.find("\"id\":\"first\""), std::string::npos);
    EXPECT_EQ(std::count(moved.begin(), moved.end(), '\n'), 1) << moved;
    const std::string now = read_all(events);
    // The file found at the path is appended to, not emptied: its own line stays first. The third
    // event went away with the file that was replaced, which leaves two lines.
    EXPECT_EQ(now.rfind("{\"replaced\":1}\n{", 0), 0u) << now;
    EXPECT_NE(now.find("\"id\":\"fourth\""), std::string::npos);
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 2) << now;
}
#endif
