/*
 * Checks how SecretStore saves and loads the API key and the device token, either in the memory
 * keyring or in an OS credential store. An environment variable selects the side at the time of a
 * call, so tests switch sides by setting it for a scope. Saving a token also switches upload on in
 * the preferences and then wakes the uploader. The concurrency tests use a HeldCredentialStore,
 * whose calls hang until released, to pin how asynchronous reads are shared and saves are ordered;
 * answers are collected under a mutex, as they can come from other threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "settings/secrets.h"
#include "settings/settings.h"
#include "support/held_credential_store.h"
#include "support/log_capture.h"
#include "support/secret_mask.h"
#include "unit/settings_fake_wincred.h"
#include "unit/settings_fixture.h"

using settings_test::FakeCredentials;
using settings_test::ScopedEnv;
using settings_test::slurp;
using settings_test::spit;

namespace {

// A fresh data folder, a fresh store whose OS side is the Windows back end over an in-test
// credential manager, and a count of uploader wake-ups.
class SettingsSecrets : public ::testing::Test, public settings_test::DataDirTest {
  protected:
    std::shared_ptr<FakeCredentials> os = std::make_shared<FakeCredentials>();
    int wakes = 0;
    // The lambdas reach os and wakes through this, so both are declared before the store and
    // outlive it.
    settings::SecretStore store{{"dravex-qwisp",
                                 [this] { return settings_test::fake_win_store(os); },
                                 [this] { ++wakes; }}};

    // Looks into the fake's map and not through the store, so it shows what was really written. An
    // absent target makes at throw.
    std::string os_value(const std::u16string& target) {
        return platform::wincred::decode_blob(os->entries.at(target).blob).value();
    }
};

}  // namespace

TEST_F(SettingsSecrets, ApiKeyIsStoredTrimmedAndReadAsStored) {
    // Overrides the fixture's "memory" for this test, so that saves and loads go to the fake
    // credential manager.
    ScopedEnv os_store("DRAVEX_QWISP_TEST_KEYRING", std::nullopt);
    EXPECT_EQ(store.load_api_key(), std::nullopt);
    ASSERT_TRUE(store.save_api_key(" \txai-abc def\r\n").ok());
    // Blanks are cut at both ends only; the space inside the key stays.
    EXPECT_EQ(os_value(u"xai_api_key.dravex-qwisp"), "xai-abc def");
    EXPECT_EQ(store.load_api_key(), "xai-abc def");

    // Nothing is left after trimming, so the save is refused before it writes and the earlier key
    // remains.
    EXPECT_EQ(store.save_api_key(" \n ").error(), "API key cannot be empty");
    EXPECT_EQ(store.load_api_key(), "xai-abc def");

    // Written by another program: surrounding spaces come back; an empty value is no key.
    ASSERT_TRUE(settings_test::fake_win_store(os)
                    ->write("dravex-qwisp", "xai_api_key", " key-from-outside ")
                    .ok());
    EXPECT_EQ(store.load_api_key(), " key-from-outside ");
    ASSERT_TRUE(settings_test::fake_win_store(os)->write("dravex-qwisp", "xai_api_key", "").ok());
    EXPECT_EQ(store.load_api_key(), std::nullopt);
    // Three bytes cannot be UTF-16. The read fails, and load_api_key reports that as no key, as it
    // does for the system error below.
    os->entries[u"xai_api_key.dravex-qwisp"].blob = {'k', 0, 'x'};
    EXPECT_EQ(store.load_api_key(), std::nullopt);
    os->fail_reads = 1312;
    EXPECT_EQ(store.load_api_key(), std::nullopt);

    // A load shows a failure as an absent key, but a save hands the store's error text to its
    // caller.
    os->fail_writes = 1312;
    EXPECT_EQ(store.save_api_key("key-two-2").error(),
              "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION");
}

TEST_F(SettingsSecrets, OnlyTheExactWordMemorySelectsTheMemoryKeyring) {
    // Another case, a leading space, a longer word and a different word: all four saves must reach
    // the OS side, which gives the 4 writes below.
    for (const char* other : {"Memory", " memory", "memory1", "os"}) {
        ScopedEnv v("DRAVEX_QWISP_TEST_KEYRING", other);
        ASSERT_TRUE(store.save_api_key("key-in-os").ok());
    }
    EXPECT_EQ(os->writes, 4);
    EXPECT_EQ(store.memory_keyring().get("xai_api_key"), std::nullopt);

    ASSERT_TRUE(store.save_api_key("key-in-memory").ok());  // the fixture selects "memory"
    EXPECT_EQ(os->writes, 4);
    EXPECT_EQ(store.load_api_key(), "key-in-memory");
    EXPECT_EQ(store.memory_keyring().get("xai_api_key"), "key-in-memory");
    EXPECT_EQ(store.memory_keyring().get("never_set"), std::nullopt);
}

TEST_F(SettingsSecrets, PoisonedMemoryKeyringReadsAbsentAndRefusesSaves) {
    ASSERT_TRUE(store.save_api_key("key-first").ok());
    // From here on the keyring answers reads with nothing and writes with an error.
    store.memory_keyring().poison();
    EXPECT_EQ(store.load_api_key(), std::nullopt);
    EXPECT_EQ(store.save_api_key("key-two-2").error(), "memory keyring lock");
    EXPECT_EQ(store.save_device_token("token-t1").error(), "memory keyring lock");
    // The token save stops at the keyring, before it would create the preferences or wake the
    // uploader.
    EXPECT_FALSE(std::filesystem::exists(prefs_file()));
    EXPECT_EQ(wakes, 0);
}

TEST_F(SettingsSecrets, DeviceTokenVariableWinsUntrimmed) {
    {
        ScopedEnv v("DRAVEX_QWISP_TEST_DEVICE_TOKEN", "  env-token ");
        EXPECT_EQ(store.load_device_token(), "  env-token ");
        // The save still goes to the keyring while the variable is set; it just does not change
        // what a load returns.
        ASSERT_TRUE(store.save_device_token("saved-token").ok());
        EXPECT_EQ(store.memory_keyring().get("device_token"), "saved-token");
        EXPECT_EQ(store.load_device_token(), "  env-token ");
    }
    // An empty variable counts as none, so the saved token shows again.
    ScopedEnv empty("DRAVEX_QWISP_TEST_DEVICE_TOKEN", "");
    EXPECT_EQ(store.load_device_token(), "saved-token");
}

TEST_F(SettingsSecrets, SavingATokenSwitchesUploadOnAndWakesTheUploader) {
    // No preferences file yet: it is created with fresh defaults and upload on.
    ASSERT_TRUE(store.save_device_token("\ttoken-one ").ok());
    EXPECT_EQ(store.load_device_token(), "token-one");
    EXPECT_TRUE(settings::upload_enabled());
    EXPECT_EQ(wakes, 1);

    ASSERT_TRUE(settings::set_upload_enabled(false).ok());
    // The id must be the same after the next save: an existing preferences file is updated, not
    // replaced by fresh defaults.
    const std::string id = settings::load_preferences().device_id;
    ASSERT_TRUE(store.save_device_token("token-two").ok());
    EXPECT_TRUE(settings::upload_enabled());
    EXPECT_EQ(settings::load_preferences().device_id, id);
    EXPECT_EQ(wakes, 2);

    // The whole file is compared, so a refused token may not change any setting in it.
    const std::string before = slurp(prefs_file());
    EXPECT_EQ(store.save_device_token(" \r\n").error(), "Device token cannot be empty");
    EXPECT_EQ(store.load_device_token(), "token-two");
    EXPECT_EQ(slurp(prefs_file()), before);
    EXPECT_EQ(wakes, 2);
}

TEST_F(SettingsSecrets, TokenStaysStoredWhenPreferencesCannotBeSaved) {
    // A plain file stands where a parent folder is needed, so the data folder below it cannot be
    // created.
    spit(tmp() / "blocker", "");
    ScopedEnv dir("DRAVEX_QWISP_APP_DATA_DIR", (tmp() / "blocker" / "d").string());
    EXPECT_EQ(store.save_device_token("token-kept").error(), "Not a directory (os error 20)");
    // The token is stored before the preferences are saved, so their error does not undo it. The
    // wake-up would come last and is not reached.
    EXPECT_EQ(store.load_device_token(), "token-kept");
    EXPECT_TRUE(store.device_token_configured());
    EXPECT_EQ(wakes, 0);
}

TEST_F(SettingsSecrets, TokenPresenceIsRememberedForTheRun) {
    EXPECT_FALSE(store.device_token_configured());
    // Written by someone else after the first answer: not noticed.
    ASSERT_TRUE(store.memory_keyring().set("device_token", "outside-token").ok());
    EXPECT_FALSE(store.device_token_configured());

    // A second store has its own keyring and its own remembered answer, so the "absent" kept by
    // the first does not carry over.
    settings::SecretStore other{{"dravex-qwisp", nullptr, [] {}}};
    ASSERT_TRUE(other.save_device_token("mine-token").ok());
    EXPECT_TRUE(other.device_token_configured());
    // Deleted outside the system: still reported present.
    ASSERT_TRUE(other.memory_keyring().set("device_token", "").ok());
    EXPECT_TRUE(other.device_token_configured());

    // A poisoned cache asks the store every time.
    other.poison_token_cache();
    // The stored token was set to empty above, which counts as none. A real look at the store
    // therefore gives false, where the remembered answer was true.
    EXPECT_FALSE(other.device_token_configured());
    ASSERT_TRUE(other.memory_keyring().set("device_token", "back-token").ok());
    EXPECT_TRUE(other.device_token_configured());
    // A save has to work with the poisoned cache as well.
    ASSERT_TRUE(other.save_device_token("again-token").ok());
}

// The mask learns every value read or saved; a value that later reads as absent stays masked.
TEST_F(SettingsSecrets, EveryValueReadOrSavedFeedsTheMask) {
    support::SecretMask mask;
    settings::SecretStore viewed{{"dravex-qwisp", nullptr, [] {}, &mask}};
    ASSERT_TRUE(viewed.save_api_key(" key-one-1 ").ok());
    // Set past the store, so the mask can learn key-two-2 only from the load that follows.
    ASSERT_TRUE(viewed.memory_keyring().set("xai_api_key", "key-two-2").ok());
    EXPECT_EQ(viewed.load_api_key(), "key-two-2");
    ASSERT_TRUE(viewed.save_device_token("token\"33").ok());
    // The token contains a quote. Its JSON form, with a backslash before the quote, has to be
    // masked as well as the plain one.
    EXPECT_EQ(mask.applied("a key-two-2 b token\"33 c token\\\"33"),
              "a [REDACTED] b [REDACTED] c [REDACTED]");

    ASSERT_TRUE(viewed.memory_keyring().set("xai_api_key", "").ok());
    EXPECT_EQ(viewed.load_api_key(), std::nullopt);
    EXPECT_EQ(mask.applied("key-two-2 key-one-1"), "[REDACTED] [REDACTED]")
        << "every value this run has seen stays masked";
}

// A value too short to be a secret is refused when saved and not used when found stored, with
// one warning; the mask never learns it.
TEST_F(SettingsSecrets, ShortSecretsAreRefusedAndNotUsed) {
    testsupport::LogCapture log;
    support::SecretMask mask;
    settings::SecretStore viewed{{"dravex-qwisp", nullptr, [] {}, &mask}};
    // Nine characters with the blanks, seven without: the length is taken after trimming.
    EXPECT_EQ(viewed.save_api_key(" xai-abc ").error(),
              "API key must be at least 8 characters long");
    EXPECT_EQ(viewed.save_device_token("e").error(),
              "Device token must be at least 8 characters long");
    EXPECT_EQ(viewed.memory_keyring().get("xai_api_key"), std::nullopt);

    ASSERT_TRUE(viewed.memory_keyring().set("device_token", "e").ok());
    // Seven times e-acute is 14 bytes but 7 characters, so the minimum of 8 counts characters and
    // not bytes.
    ASSERT_TRUE(viewed.memory_keyring()
                    .set("xai_api_key", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")
                    .ok());
    // The second round would repeat the warnings if they were not held back; the log below has one
    // for each secret.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(viewed.load_device_token(), std::nullopt);
        EXPECT_EQ(viewed.load_api_key(), std::nullopt);
    }
    EXPECT_FALSE(viewed.device_token_configured());
    {
        ScopedEnv v("DRAVEX_QWISP_TEST_DEVICE_TOKEN", "e");
        EXPECT_EQ(viewed.load_device_token(), std::nullopt);
    }
    // Had the mask learned "e", every e in this text would be replaced.
    EXPECT_EQ(mask.applied("every event"), "every event");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN app_lib::settings The stored device token is shorter than 8 characters; "
                  "it is not used",
                  "WARN app_lib::settings The stored API key is shorter than 8 characters; it is "
                  "not used"}));

    // Exactly 8 characters is the shortest value that is used.
    ASSERT_TRUE(viewed.memory_keyring().set("device_token", "12345678").ok());
    EXPECT_EQ(viewed.load_device_token(), "12345678");
}

// A store that fails to answer is asked again at the next use; only an answer is remembered.
TEST_F(SettingsSecrets, FailedReadIsNotRemembered) {
    ScopedEnv os_store("DRAVEX_QWISP_TEST_KEYRING", std::nullopt);
    ASSERT_TRUE(
        settings_test::fake_win_store(os)->write("dravex-qwisp", "xai_api_key", "key-stored").ok());
    ASSERT_TRUE(settings_test::fake_win_store(os)
                    ->write("dravex-qwisp", "device_token", "token-stored")
                    .ok());
    // Turns the asynchronous read into a waiting one: the callback puts the key in a promise,
    // which is then read here. A failed read is answered too, with no key.
    auto key_when_known = [&] {
        std::promise<std::optional<std::string>> seen;
        store.read_api_key([&](std::optional<std::string> key) { seen.set_value(key); });
        auto f = seen.get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return f.get();
    };
    os->fail_reads = 1312;  // the store cannot be reached
    EXPECT_EQ(key_when_known(), std::nullopt);
    // This false comes from a read that failed and may not be kept; the same question gives true
    // once the store answers again.
    EXPECT_FALSE(store.device_token_configured());
    os->fail_reads = 0;
    EXPECT_EQ(key_when_known(), "key-stored");
    EXPECT_TRUE(store.device_token_configured());
}

// Asking for the key never blocks the caller, and every answer comes from a read that began
// after the caller asked: callers that come while a read hangs share the next one, which sees a
// key another program stored meanwhile.
TEST_F(SettingsSecrets, ConcurrencyCallersDuringAReadShareTheNext) {
    ScopedEnv os_store("DRAVEX_QWISP_TEST_KEYRING", std::nullopt);
    testsupport::HeldCredentialStore held;
    held.set("xai_api_key", "old-key-1");
    settings::SecretStore viewed{{"dravex-qwisp", [&] { return held.open(); }, [] {}, nullptr}};

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::optional<std::string>> seen;
    auto ask = [&] {
        viewed.read_api_key([&](std::optional<std::string> key) {
            // The callback can run on another thread, so the list is changed under the lock on
            // which the test waits below.
            std::lock_guard g(m);
            seen.push_back(std::move(key));
            cv.notify_all();
        });
    };
    ask();
    // The later calls count as late only once the first read has begun. Without this wait they
    // could come before it and share it, and the test would see another number of reads.
    while (held.reads_started() == 0) {
        std::this_thread::yield();
    }
    held.set("xai_api_key", "new-key-1");  // by another program, while the read hangs
    for (int i = 0; i < 3; ++i) {
        ask();
    }
    held.release();
    std::unique_lock g(m);
    // The condition is checked under the lock before any waiting, so answers that are already in
    // are not missed. The lock stays held for the comparison below.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return seen.size() == 4; }));
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"old-key-1", "new-key-1", "new-key-1",
                                                             "new-key-1"}));
    // Four calls make two reads: one for the first caller, and one shared by the three that came
    // while it hung.
    EXPECT_EQ(held.reads_started(), 2);
}

// A save waits on the pool, never on its caller, for a store that waits on the user; saves keep
// the order they were asked in, and a store that refuses is logged and answered.
TEST_F(SettingsSecrets, ConcurrencySavesWaitOnThePoolInTurn) {
    ScopedEnv os_store("DRAVEX_QWISP_TEST_KEYRING", std::nullopt);
    testsupport::HeldCredentialStore held;
    // Writes hang until release, so the three calls below can return only if they do not wait for
    // the store.
    held.hold_writes();
    settings::SecretStore viewed{{"dravex-qwisp", [&] { return held.open(); }, [] {}, nullptr}};

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> answers;
    // The returned callback copies what, because it runs after this lambda has ended. The mutex,
    // the list and the condition variable are taken by reference and outlive the wait for all
    // three answers.
    auto answer = [&](std::string what) {
        return [&, what](const support::Status& st) {
            std::lock_guard g(m);
            answers.push_back(what + (st.ok() ? " ok" : " " + st.error()));
            cv.notify_all();
        };
    };
    viewed.save_api_key_async(" first-key-1 ", answer("first"));
    viewed.save_api_key_async("second-key-2", answer("second"));
    // Refused for its length and not by the store, yet its answer is expected in its turn, after
    // those of the two keys.
    viewed.save_device_token_async("x", answer("short"));
    while (held.writes_started() == 0) {
        std::this_thread::yield();
    }
    {
        // The first write is hanging now, and not even the short token may have been answered.
        std::lock_guard g(m);
        EXPECT_TRUE(answers.empty());
    }
    held.release();
    {
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return answers.size() == 3; }));
        EXPECT_EQ(answers, (std::vector<std::string>{
                               "first ok", "second ok",
                               "short Device token must be at least 8 characters long"}));
    }
    // Both keys go to the same entry, so the value left there shows that the second was written
    // last.
    EXPECT_EQ(held.value("xai_api_key"), "second-key-2");

    testsupport::LogCapture log;
    os->fail_writes = 5;  // access denied
    settings::SecretStore refusing{
        {"dravex-qwisp", [this] { return settings_test::fake_win_store(os); }, [] {}, nullptr}};
    std::promise<support::Status> refused;
    refusing.save_device_token_async("token-refused",
                                     [&](const support::Status& st) { refused.set_value(st); });
    auto f = refused.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto st = f.get();
    ASSERT_FALSE(st.ok());
    // The log is read as soon as the answer is in, so the warning has to be written before the
    // callback is called. It ends with the same error text the caller gets.
    EXPECT_TRUE(
        log.contains("WARN app_lib::settings The device token was not saved: " + st.error()))
        << testing::PrintToString(log.lines());
}

TEST(SettingsSecretsGlobal, ProcessWideFunctionsShareOneMemoryKeyring) {
    // The free functions work on state shared by the whole process, not on a fixture's store, so
    // the key saved here is still in that keyring when the test ends.
    ScopedEnv keyring("DRAVEX_QWISP_TEST_KEYRING", "memory");
    ASSERT_TRUE(settings::save_api_key(" global-key ").ok());
    EXPECT_EQ(settings::load_api_key(), "global-key");
    EXPECT_EQ(settings::memory_keyring_get("xai_api_key"), "global-key");
    // Changes the entry past save_api_key. The next load must see it, so the earlier value may not
    // be kept from the first load.
    ASSERT_TRUE(settings::memory_keyring_set("xai_api_key", "replaced").ok());
    EXPECT_EQ(settings::load_api_key(), "replaced");
}
