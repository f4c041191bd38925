#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "settings.h"
#include "settings/secrets.h"
#include "support/held_credential_store.h"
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
    settings::SecretStore store{{"dravex-qwisp",
                                 [this] { return settings_test::fake_win_store(os); },
                                 [this] { ++wakes; }}};

    std::string os_value(const std::u16string& target) {
        return platform::wincred::decode_blob(os->entries.at(target).blob).value();
    }
};

}  // namespace

TEST_F(SettingsSecrets, ApiKeyIsStoredTrimmedAndReadAsStored) {
    ScopedEnv os_store("DRAVEX_QWISP_TEST_KEYRING", std::nullopt);
    EXPECT_EQ(store.load_api_key(), std::nullopt);
    ASSERT_TRUE(store.save_api_key(" \txai-abc def\r\n").ok());
    EXPECT_EQ(os_value(u"xai_api_key.dravex-qwisp"), "xai-abc def");
    EXPECT_EQ(store.load_api_key(), "xai-abc def");

    EXPECT_EQ(store.save_api_key(" \n ").error(), "API key cannot be empty");
    EXPECT_EQ(store.load_api_key(), "xai-abc def");

    // Written by another program: surrounding spaces come back; an empty value is no key.
    ASSERT_TRUE(
        settings_test::fake_win_store(os)->write("dravex-qwisp", "xai_api_key", " k ").ok());
    EXPECT_EQ(store.load_api_key(), " k ");
    ASSERT_TRUE(settings_test::fake_win_store(os)->write("dravex-qwisp", "xai_api_key", "").ok());
    EXPECT_EQ(store.load_api_key(), std::nullopt);
    os->entries[u"xai_api_key.dravex-qwisp"].blob = {'k', 0, 'x'};
    EXPECT_EQ(store.load_api_key(), std::nullopt);
    os->fail_reads = 1312;
    EXPECT_EQ(store.load_api_key(), std::nullopt);

    os->fail_writes = 1312;
    EXPECT_EQ(store.save_api_key("k2").error(),
              "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION");
}

TEST_F(SettingsSecrets, OnlyTheExactWordMemorySelectsTheMemoryKeyring) {
    for (const char* other : {"Memory", " memory", "memory1", "os"}) {
        ScopedEnv v("DRAVEX_QWISP_TEST_KEYRING", other);
        ASSERT_TRUE(store.save_api_key("in-os").ok());
    }
    EXPECT_EQ(os->writes, 4);
    EXPECT_EQ(store.memory_keyring().get("xai_api_key"), std::nullopt);

    ASSERT_TRUE(store.save_api_key("in-memory").ok());  // the fixture selects "memory"
    EXPECT_EQ(os->writes, 4);
    EXPECT_EQ(store.load_api_key(), "in-memory");
    EXPECT_EQ(store.memory_keyring().get("xai_api_key"), "in-memory");
    EXPECT_EQ(store.memory_keyring().get("never_set"), std::nullopt);
}

TEST_F(SettingsSecrets, PoisonedMemoryKeyringReadsAbsentAndRefusesSaves) {
    ASSERT_TRUE(store.save_api_key("k").ok());
    store.memory_keyring().poison();
    EXPECT_EQ(store.load_api_key(), std::nullopt);
    EXPECT_EQ(store.save_api_key("k2").error(), "memory keyring lock");
    EXPECT_EQ(store.save_device_token("t").error(), "memory keyring lock");
    EXPECT_FALSE(std::filesystem::exists(prefs_file()));
    EXPECT_EQ(wakes, 0);
}

TEST_F(SettingsSecrets, DeviceTokenVariableWinsUntrimmed) {
    {
        ScopedEnv v("DRAVEX_QWISP_TEST_DEVICE_TOKEN", "  env-token ");
        EXPECT_EQ(store.load_device_token(), "  env-token ");
        ASSERT_TRUE(store.save_device_token("saved").ok());
        EXPECT_EQ(store.memory_keyring().get("device_token"), "saved");
        EXPECT_EQ(store.load_device_token(), "  env-token ");
    }
    ScopedEnv empty("DRAVEX_QWISP_TEST_DEVICE_TOKEN", "");
    EXPECT_EQ(store.load_device_token(), "saved");
}

TEST_F(SettingsSecrets, SavingATokenSwitchesUploadOnAndWakesTheUploader) {
    // No preferences file yet: it is created with fresh defaults and upload on.
    ASSERT_TRUE(store.save_device_token("\ttok-1 ").ok());
    EXPECT_EQ(store.load_device_token(), "tok-1");
    EXPECT_TRUE(settings::upload_enabled());
    EXPECT_EQ(wakes, 1);

    ASSERT_TRUE(settings::set_upload_enabled(false).ok());
    const std::string id = settings::load_preferences().device_id;
    ASSERT_TRUE(store.save_device_token("tok-2").ok());
    EXPECT_TRUE(settings::upload_enabled());
    EXPECT_EQ(settings::load_preferences().device_id, id);
    EXPECT_EQ(wakes, 2);

    const std::string before = slurp(prefs_file());
    EXPECT_EQ(store.save_device_token(" \r\n").error(), "Device token cannot be empty");
    EXPECT_EQ(store.load_device_token(), "tok-2");
    EXPECT_EQ(slurp(prefs_file()), before);
    EXPECT_EQ(wakes, 2);
}

TEST_F(SettingsSecrets, TokenStaysStoredWhenPreferencesCannotBeSaved) {
    spit(tmp() / "blocker", "");
    ScopedEnv dir("DRAVEX_QWISP_APP_DATA_DIR", (tmp() / "blocker" / "d").string());
    EXPECT_EQ(store.save_device_token("tok").error(), "Not a directory (os error 20)");
    EXPECT_EQ(store.load_device_token(), "tok");
    EXPECT_TRUE(store.device_token_configured());
    EXPECT_EQ(wakes, 0);
}

TEST_F(SettingsSecrets, TokenPresenceIsRememberedForTheRun) {
    EXPECT_FALSE(store.device_token_configured());
    // Written by someone else after the first answer: not noticed.
    ASSERT_TRUE(store.memory_keyring().set("device_token", "outside").ok());
    EXPECT_FALSE(store.device_token_configured());

    settings::SecretStore other{{"dravex-qwisp", nullptr, [] {}}};
    ASSERT_TRUE(other.save_device_token("mine").ok());
    EXPECT_TRUE(other.device_token_configured());
    // Deleted outside the system: still reported present.
    ASSERT_TRUE(other.memory_keyring().set("device_token", "").ok());
    EXPECT_TRUE(other.device_token_configured());

    // A poisoned cache asks the store every time.
    other.poison_token_cache();
    EXPECT_FALSE(other.device_token_configured());
    ASSERT_TRUE(other.memory_keyring().set("device_token", "back").ok());
    EXPECT_TRUE(other.device_token_configured());
    ASSERT_TRUE(other.save_device_token("again").ok());
}

// The view holds what this program last read or saved, and the mask learns every value; a value
// that later reads as absent stays masked.
TEST_F(SettingsSecrets, ViewFollowsReadsAndSavesAndFeedsTheMask) {
    support::SecretMask mask;
    settings::SecretStore viewed{{"dravex-qwisp", nullptr, [] {}, &mask}};
    EXPECT_EQ(viewed.remembered_api_key(), std::nullopt);
    ASSERT_TRUE(viewed.save_api_key(" key-one ").ok());
    EXPECT_EQ(viewed.remembered_api_key(), "key-one");
    ASSERT_TRUE(viewed.memory_keyring().set("xai_api_key", "key-two").ok());
    EXPECT_EQ(viewed.remembered_api_key(), "key-one") << "the store is not asked";
    EXPECT_EQ(viewed.load_api_key(), "key-two");
    EXPECT_EQ(viewed.remembered_api_key(), "key-two");
    ASSERT_TRUE(viewed.save_device_token("tok\"3").ok());
    EXPECT_EQ(mask.applied("a key-two b tok\"3 c tok\\\"3"),
              "a [REDACTED] b [REDACTED] c [REDACTED]");

    ASSERT_TRUE(viewed.memory_keyring().set("xai_api_key", "").ok());
    EXPECT_EQ(viewed.load_api_key(), std::nullopt);
    EXPECT_EQ(viewed.remembered_api_key(), std::nullopt);
    EXPECT_EQ(mask.applied("key-two"), "[REDACTED]");
}

// Waiting for the key never blocks the caller: one read serves every waiter, and a save made
// while that read hangs is not undone by its late answer.
TEST_F(SettingsSecrets, ConcurrencyOneReadForAllWaitersAndSavesWin) {
    ScopedEnv os_store("DRAVEX_QWISP_TEST_KEYRING", std::nullopt);
    testsupport::HeldCredentialStore held;
    held.set("xai_api_key", "old-key");
    settings::SecretStore viewed{{"dravex-qwisp", [&] { return held.open(); }, [] {}, nullptr}};

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::optional<std::string>> seen;
    for (int i = 0; i < 3; ++i) {
        viewed.when_api_key_known([&] {
            std::lock_guard g(m);
            seen.push_back(viewed.remembered_api_key());
            cv.notify_all();
        });
    }
    while (held.reads_started() == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(viewed.save_api_key("new-key").ok());  // while the read hangs
    held.release();
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return seen.size() == 3; }));
    for (const auto& key : seen) {
        EXPECT_EQ(key, "new-key");
    }
    EXPECT_EQ(held.reads_started(), 1);
    EXPECT_EQ(viewed.remembered_api_key(), "new-key");
}

TEST(SettingsSecretsGlobal, ProcessWideFunctionsShareOneMemoryKeyring) {
    ScopedEnv keyring("DRAVEX_QWISP_TEST_KEYRING", "memory");
    ASSERT_TRUE(settings::save_api_key(" global-key ").ok());
    EXPECT_EQ(settings::load_api_key(), "global-key");
    EXPECT_EQ(settings::memory_keyring_get("xai_api_key"), "global-key");
    ASSERT_TRUE(settings::memory_keyring_set("xai_api_key", "replaced").ok());
    EXPECT_EQ(settings::load_api_key(), "replaced");
}
