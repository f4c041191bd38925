#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "support/clock.h"
#include "support/log_capture.h"
#include "unit/settings_fixture.h"

#ifndef _WIN32
using settings_test::mode_of;
#endif
using settings_test::ScopedEnv;
using settings_test::slurp;
using settings_test::spit;
using testsupport::LogCapture;

namespace {

class SettingsPreferences : public ::testing::Test, public settings_test::DataDirTest {};

const char* const kRequiredOnly =
    "{\"upload_enabled\": false, \"upload_endpoint\": \"https://x.test/in\", \"device_id\": "
    "\"abc\"}";

}  // namespace

TEST_F(SettingsPreferences, FirstLoadCreatesPrivateFolderAndFileWithDefaults) {
    auto first = settings::load_preferences();
    EXPECT_TRUE(first.upload_enabled);
    EXPECT_EQ(first.upload_endpoint, QWISP_INGEST_URL);
    EXPECT_TRUE(std::regex_match(
        first.device_id,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(first.device_name, "");
    EXPECT_EQ(first.voice_hotkey, "F9");
    EXPECT_FALSE(first.voice_auto_send);

    EXPECT_EQ(slurp(prefs_file()), settings::serialize_preferences(first));
#ifndef _WIN32
    EXPECT_EQ(mode_of(data()), 0700u);
    EXPECT_EQ(mode_of(prefs_file()), 0600u);
#endif
    EXPECT_EQ(settings::load_preferences().device_id, first.device_id);
}

TEST_F(SettingsPreferences, WrittenFormIsByteExact) {
    settings::AppPreferences p;
    p.upload_enabled = false;
    p.upload_endpoint = "https://h.test/a/b";
    p.device_id = "id-1";
    p.device_name = "Kid's \"PC\" \xC3\xA9\xE2\x80\x94\\ \t\x01\x1f";
    p.voice_hotkey = "F10";
    p.voice_auto_send = true;
    ASSERT_TRUE(settings::save_preferences(p).ok());
    EXPECT_EQ(
        slurp(prefs_file()),
        "{\n"
        "  \"upload_enabled\": false,\n"
        "  \"upload_endpoint\": \"https://h.test/a/b\",\n"
        "  \"device_id\": \"id-1\",\n"
        "  \"device_name\": \"Kid's \\\"PC\\\" \xC3\xA9\xE2\x80\x94\\\\ \\t\\u0001\\u001f\",\n"
        "  \"voice_hotkey\": \"F10\",\n"
        "  \"voice_auto_send\": true\n"
        "}");
    auto back = settings::load_preferences();
    EXPECT_EQ(back.device_name, p.device_name);
    EXPECT_EQ(back.device_id, "id-1");
}

TEST_F(SettingsPreferences, GoodFileIsNeverRewrittenByALoad) {
    const std::string with_extra =
        std::string(kRequiredOnly).insert(1, "\"extra\": [1, {\"a\": null}], ");
    spit(prefs_file(), with_extra);

    auto p = settings::load_preferences();
    EXPECT_FALSE(p.upload_enabled);
    EXPECT_EQ(p.upload_endpoint, "https://x.test/in");
    EXPECT_EQ(p.device_id, "abc");
    EXPECT_EQ(p.device_name, "");
    EXPECT_EQ(p.voice_hotkey, "F9");
    EXPECT_FALSE(p.voice_auto_send);
    EXPECT_TRUE(settings::has_device_name() == false);
    EXPECT_EQ(slurp(prefs_file()), with_extra);

    // The next setter writes exactly the six members and drops the foreign key.
    ASSERT_TRUE(settings::set_voice_auto_send(true).ok());
    p.voice_auto_send = true;
    EXPECT_EQ(slurp(prefs_file()), settings::serialize_preferences(p));
}

TEST_F(SettingsPreferences, DamagedFilesAreReplacedByFreshDefaults) {
    const std::string good =
        settings::serialize_preferences({true, "https://e.test", "old-id", "n", "F9", false});
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"repeated key", "{\"device_id\": \"a\", " + good.substr(1)},
        {"byte-order mark", "\xEF\xBB\xBF" + good},
        {"trailing comma", good.substr(0, good.size() - 2) + ",\n}"},
        {"string for a boolean",
         "{\"upload_enabled\": \"true\", \"upload_endpoint\": \"e\", \"device_id\": \"old-id\"}"},
        {"null device_name",
         "{\"upload_enabled\": true, \"upload_endpoint\": \"e\", \"device_id\": \"old-id\", "
         "\"device_name\": null}"},
        {"missing device_id", "{\"upload_enabled\": true, \"upload_endpoint\": \"e\"}"},
        {"empty", ""},
        {"white space only", " \n\t "},
        {"not an object", "[1]"},
        {"text after the object", good + " x"},
        {"invalid UTF-8",
         "{\"upload_enabled\": true, \"upload_endpoint\": \"\xFF\", \"device_id\": \"old-id\"}"},
        {"key case differs",
         "{\"Upload_enabled\": true, \"upload_endpoint\": \"e\", \"device_id\": \"old-id\"}"},
    };
    // Called damaged only once it read the same four times more, 50 ms apart: an editor's save
    // seen half-way is whole by then.
    std::vector<int64_t> pauses_ms;
    settings::test_hooks::ScopedRereadPause pause(
        [&](std::chrono::milliseconds length) { pauses_ms.push_back(length.count()); });
    LogCapture log;
    std::string run_id;
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        spit(prefs_file(), bytes);
        pauses_ms.clear();
        auto p = settings::load_preferences();
        EXPECT_EQ(pauses_ms, std::vector<int64_t>(4, 50));
        EXPECT_NE(p.device_id, "old-id");
        EXPECT_EQ(p.device_id.size(), 36u);
        EXPECT_EQ(p.upload_endpoint, QWISP_INGEST_URL);
        EXPECT_EQ(slurp(prefs_file()), settings::serialize_preferences(p));
        // The damaged bytes are kept, one copy, replaced the next time.
        EXPECT_EQ(slurp(data() / "preferences.json.damaged"), bytes);
#ifndef _WIN32
        EXPECT_EQ(mode_of(data() / "preferences.json.damaged"), 0600u);
#endif
        // One device id per run, however often the file is replaced.
        EXPECT_EQ(p.device_id, run_id.empty() ? p.device_id : run_id);
        run_id = p.device_id;
    }
    EXPECT_EQ(log.count("preferences.json was damaged"), cases.size());
}

// Intact but unreadable: left exactly as it is, with one warning, and the defaults of this run
// serve every load (one device id) until the file can be read again.
TEST_F(SettingsPreferences, UnreadableFileIsLeftAloneAndDefaultsServeTheRun) {
    const std::string good = settings::serialize_preferences(
        {false, "https://e.test", "kept-id", "Mia's PC", "F10", true});
    struct Case {
        const char* name;
        std::function<bool()> make_unreadable;  // false: not possible here
        std::function<void()> make_readable;
    };
    const auto put_good_file_in_its_place = [&] {
        std::filesystem::remove_all(prefs_file());
        spit(prefs_file(), good);
    };
    const Case cases[] = {
        {"a folder in its place",
         [&] {
             std::filesystem::create_directories(prefs_file() / "inside");
             return true;
         },
         put_good_file_in_its_place},
#ifndef _WIN32  // links need a privilege on Windows (and wine has none)
        {"a link that leads back to itself",
         [&] {
             std::filesystem::create_directories(data());
             std::filesystem::create_symlink("preferences.json", prefs_file());
             return true;
         },
         put_good_file_in_its_place},
        {"no permission to read",
         [&] {
             spit(prefs_file(), good);
             ::chmod(prefs_file().c_str(), 0);
             // A user who may read anything (root) cannot be denied.
             return ::access(prefs_file().c_str(), R_OK) != 0;
         },
         [&] { ::chmod(prefs_file().c_str(), 0600); }},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        if (!c.make_unreadable()) {
            continue;
        }
        const auto kind = std::filesystem::symlink_status(prefs_file()).type();
        LogCapture log;
        auto first = settings::load_preferences();
        auto second = settings::load_preferences();
        EXPECT_EQ(first.device_id, second.device_id);
        EXPECT_NE(first.device_id, "kept-id");
        EXPECT_TRUE(first.upload_enabled);
        EXPECT_FALSE(settings::upload_enabled()) << "the user may have switched uploads off";
        EXPECT_EQ(settings::load_user_preferences(), std::nullopt);
        auto refused = settings::save_device_name("New name");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().rfind("preferences.json cannot be read: ", 0), 0u)
            << refused.error();
        EXPECT_EQ(log.count("preferences.json cannot be read"), 1u);
        EXPECT_FALSE(std::filesystem::exists(data() / "preferences.json.damaged"));
        EXPECT_EQ(std::filesystem::symlink_status(prefs_file()).type(), kind) << "left as it is";

        c.make_readable();
        EXPECT_EQ(slurp(prefs_file()), good) << "the file was never written";
        auto back = settings::load_preferences();
        EXPECT_EQ(back.device_id, "kept-id");
        EXPECT_EQ(back.voice_hotkey, "F10");
    }
}

// Loads keep the record in memory while the file stays as it was; any change on disk, even one
// that keeps the size and the modification time, is read.
TEST_F(SettingsPreferences, FileChangedOnDiskIsReadAgain) {
    const auto with_name = [](const char* name) {
        return settings::serialize_preferences({true, "https://e.test", "id-1", name, "F9", false});
    };
    const auto age = [&](const std::filesystem::path& p, int64_t mtime_ns) {
        ASSERT_EQ(platform::set_modified_time(p, mtime_ns), 0);
    };
    // Both stamps of the file must be older than the file system's clock tick to be trusted.
    // Settling waits until that clock has ticked past the file's stamps (so a later rewrite
    // changes them) and then moves the settings' clock on, whatever the tick's length.
    support::FakeClock clock;
    clock.set_utc(std::chrono::system_clock::now());
    settings::test_hooks::ScopedClock uses(clock);
    const auto changed_ns = [](const std::filesystem::path& p) {
        platform::FileStatus st;
        platform::file_status(p, true, st);
        return st.changed_ns;
    };
    const auto let_settle = [&] {
        const auto probe = data() / "probe";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            spit(probe, "x");
        } while (changed_ns(probe) <= changed_ns(prefs_file()) &&
                 std::chrono::steady_clock::now() < deadline);
        std::filesystem::remove(probe);
        clock.advance(std::chrono::seconds(1));
    };
    const int64_t past = 1'700'000'000'000'000'000;

    spit(prefs_file(), with_name("aaaa"));
    age(prefs_file(), past);
    let_settle();
    EXPECT_EQ(settings::load_preferences().device_name, "aaaa");

    // Rewritten in place: same size, same inode, modification time put back.
    spit(prefs_file(), with_name("bbbb"));
    age(prefs_file(), past);
    EXPECT_EQ(settings::load_preferences().device_name, "bbbb");
    let_settle();
    EXPECT_EQ(settings::load_preferences().device_name, "bbbb");

    // Replaced by another file of the same size and times.
    const auto other = data() / "other.json";
    spit(other, with_name("cccc"));
    age(other, past);
    std::filesystem::rename(other, prefs_file());
    EXPECT_EQ(settings::load_preferences().device_name, "cccc");

    // A setter's save is what the next load gives, without a read in between mattering.
    ASSERT_TRUE(settings::save_device_name("dddd").ok());
    EXPECT_EQ(settings::load_preferences().device_name, "dddd");
    std::filesystem::remove(prefs_file());
    auto fresh = settings::load_preferences();
    EXPECT_EQ(fresh.device_name, "");
    EXPECT_EQ(slurp(prefs_file()), settings::serialize_preferences(fresh));
}

// Another program saving the file in place (as an editor does) leaves it cut short for a moment;
// no read may take that for damage, and every read sees the user's choices.
TEST_F(SettingsPreferences, ConcurrencyFileRewrittenInPlaceIsNeverTakenForDamaged) {
    const std::string good = settings::serialize_preferences(
        {false, "https://e.test", "kept-id", "Mia's PC", "F10", true});
    spit(prefs_file(), good);
    std::atomic<bool> stop{false};
    std::atomic<int> rewrites{0};
    std::atomic<bool> editor_ended{false};
    std::thread editor([&] {
        // A failed assertion below returns from the inner lambda; the reads then stop at once.
        [&] {
            const size_t half = good.size() / 2;
            while (!stop.load()) {
                std::ofstream out(prefs_file(), std::ios::binary | std::ios::trunc);
                if (!out) {
                    continue;  // a read holds the file at this instant (Windows)
                }
                out.write(good.data(), static_cast<std::streamsize>(half));
                out.flush();
                // A slow save: the file stays cut short for a while.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                out.write(good.data() + half, static_cast<std::streamsize>(good.size() - half));
                out.close();
                ASSERT_TRUE(out) << "the editor's save failed";
                ++rewrites;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }();
        editor_ended = true;
    });
    // The editor is slow, never stalled: each pause lasts until it has finished one more save. A
    // starved editor thread (a busy machine) would otherwise sit cut short past every reread.
    settings::test_hooks::ScopedRereadPause pause([&](std::chrono::milliseconds) {
        const int seen = rewrites.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (rewrites.load() == seen && !editor_ended.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    LogCapture log;
    int wrong = 0;
    while (rewrites.load() < 150 && !editor_ended.load()) {
        auto p = settings::load_preferences();
        wrong += p.device_id != "kept-id" || p.upload_enabled || settings::upload_enabled();
    }
    stop = true;
    editor.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(std::filesystem::exists(data() / "preferences.json.damaged"));
    EXPECT_EQ(slurp(prefs_file()), good);
    EXPECT_EQ(log.count("damaged"), 0u);

    // A file that stays damaged is still found so, after the pause.
    spit(prefs_file(), good.substr(0, good.size() / 2));
    EXPECT_NE(settings::load_preferences().device_id, "kept-id");
    EXPECT_EQ(slurp(data() / "preferences.json.damaged"), good.substr(0, good.size() / 2));
}

// The pauses between reads of a file that does not parse add up to most of a second: a save
// made meanwhile on another thread (the page's setter, an event write) goes through at once, and
// the pausing load then reads what it saved.
TEST_F(SettingsPreferences, ConcurrencyReadAgainAfterPausesThatHoldNoOneUp) {
    const std::string good = settings::serialize_preferences(
        {false, "https://e.test", "saved-meanwhile", "", "F9", false});
    spit(prefs_file(), good.substr(0, good.size() / 2));

    std::mutex m;
    std::condition_variable cv;
    bool saved = false;
    std::atomic<int> pauses{0};
    std::thread saver;
    settings::test_hooks::ScopedRereadPause hook([&](std::chrono::milliseconds) {
        if (pauses++ > 0) {
            return;
        }
        saver = std::thread([&] {
            auto st = settings::save_preferences(
                {false, "https://e.test", "saved-meanwhile", "", "F9", false});
            EXPECT_TRUE(st.ok()) << st.error();
            std::lock_guard g(m);
            saved = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        // Generous: it only tells a save that waits for this pause from one that never ran.
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return saved; })) {
            ADD_FAILURE() << "the save waited for the pause of another thread's read";
        }
    });
    const auto loaded = settings::load_preferences();
    saver.join();
    EXPECT_EQ(loaded.device_id, "saved-meanwhile");
    EXPECT_EQ(slurp(prefs_file()), good);
    EXPECT_FALSE(std::filesystem::exists(data() / "preferences.json.damaged"));
}

// A file far larger than any preferences is taken for damaged without being read: moved aside
// whole, with defaults in its place.
TEST_F(SettingsPreferences, OversizedFileIsMovedAsideUnread) {
    const std::string huge = settings::serialize_preferences(
        {false, "https://e.test", "kept-id", std::string(2 * 1024 * 1024, 'n'), "F10", true});
    spit(prefs_file(), huge);
    LogCapture log;
    auto p = settings::load_preferences();
    EXPECT_NE(p.device_id, "kept-id");
    EXPECT_EQ(p.device_name, "");
    EXPECT_EQ(slurp(data() / "preferences.json.damaged"), huge);
    EXPECT_EQ(slurp(prefs_file()), settings::serialize_preferences(p));
    EXPECT_EQ(log.count("preferences.json was damaged (it is larger than 1048576 bytes)"), 1u);
}

TEST_F(SettingsPreferences, SettersTrimRefuseAndStore) {
    EXPECT_EQ(settings::save_device_name(" \t\xC2\xA0 ").error(), "Device name cannot be empty");
    EXPECT_EQ(settings::set_voice_hotkey("\xE3\x80\x80 ").error(), "hotkey cannot be empty");
    EXPECT_FALSE(std::filesystem::exists(data())) << "a refused setter must not touch the file";

    ASSERT_TRUE(settings::save_device_name("  Mia's PC\r\n").ok());
    ASSERT_TRUE(settings::set_voice_hotkey(" F10 ").ok());
    ASSERT_TRUE(settings::set_upload_endpoint("   ").ok());
    ASSERT_TRUE(settings::set_upload_enabled(false).ok());
    auto p = settings::load_preferences();
    EXPECT_EQ(p.device_name, "Mia's PC");
    EXPECT_EQ(p.voice_hotkey, "F10");
    EXPECT_EQ(p.upload_endpoint, "");
    EXPECT_FALSE(settings::upload_enabled());
    EXPECT_TRUE(settings::has_device_name());

    ASSERT_TRUE(settings::set_voice_hotkey("Scroll Lock").ok());  // not validated here
    EXPECT_EQ(settings::load_preferences().voice_hotkey, "Scroll Lock");
    EXPECT_EQ(settings::save_device_name("   ").error(), "Device name cannot be empty");
    EXPECT_EQ(settings::load_preferences().device_name, "Mia's PC");

    // A hand-edited name of spaces only is no name.
    p.device_name = "   ";
    ASSERT_TRUE(settings::save_preferences(p).ok());
    EXPECT_FALSE(settings::has_device_name());
}

TEST_F(SettingsPreferences, UnwritableFolderKeepsOneIdAndGivesOsErrors) {
    spit(tmp() / "blocker", "not a folder");
    ScopedEnv env("DRAVEX_QWISP_APP_DATA_DIR", (tmp() / "blocker" / "Dravex.qwisp").string());
    LogCapture log;
    EXPECT_EQ(settings::load_preferences().device_id, settings::load_preferences().device_id);
    EXPECT_EQ(log.count("preferences.json cannot be written"), 1u);
    EXPECT_EQ(settings::set_upload_enabled(true).error(), "Not a directory (os error 20)");
    EXPECT_EQ(settings::save_device_name("x").error(), "Not a directory (os error 20)");
}

TEST(SettingsDataDir, ResolvedFromVariableThenKnownFolderThenWorkingDirectory) {
    testsupport::ScopedKnownFolder local(platform::KnownFolder::LocalAppData, "/xdg/data");
    {
        ScopedEnv v("DRAVEX_QWISP_APP_DATA_DIR", " rel dir ");
        EXPECT_EQ(settings::app_data_dir(), std::filesystem::path(" rel dir "));
    }
#ifdef _WIN32
    // The environment is UTF-16 there: bytes that are not UTF-8 cannot be set.
    for (const char* unusable : {""}) {
#else
    for (const char* unusable : {"", "\xFF\xFE"}) {
#endif
        ScopedEnv v("DRAVEX_QWISP_APP_DATA_DIR", unusable);
        EXPECT_EQ(settings::app_data_dir(), std::filesystem::path("/xdg/data/Dravex.qwisp"));
    }
    ScopedEnv v("DRAVEX_QWISP_APP_DATA_DIR", std::nullopt);
    testsupport::ScopedKnownFolder no_local(platform::KnownFolder::LocalAppData, std::nullopt);
    EXPECT_EQ(settings::app_data_dir(), std::filesystem::path(".") / "Dravex.qwisp");
}

// Event writes load the preferences on worker threads while the page's setters save them: no
// load may ever see a half-written file and draw a new device_id.
TEST_F(SettingsPreferences, ConcurrencySettersAndLoadsKeepTheDeviceId) {
    const std::string id = settings::load_preferences().device_id;
    std::atomic<bool> changed{false};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
                switch ((t + n) % 4) {
                    case 0:
                        (void)settings::save_device_name("pc " + std::to_string(n));
                        break;
                    case 1:
                        (void)settings::set_upload_enabled(n % 2 == 0);
                        break;
                    case 2:
                        (void)settings::set_voice_hotkey(n % 2 ? "F8" : "F12");
                        break;
                    default:
                        break;
                }
                if (settings::load_preferences().device_id != id) {
                    changed = true;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_FALSE(changed.load());
    EXPECT_EQ(settings::load_preferences().device_id, id);
}
