/*
 * Checks what the Windows and the Secret Service credential stores write, read back and report as
 * errors. The Windows tests run the real WinCredStore over a FakeCredentials map, so a test can
 * write through the store and look at the raw entry, or plant a raw entry and read it through the
 * store. The last test goes through open_os_credential_store to the session bus and skips itself
 * when no bus can be reached.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/credential_manager.h"
#include "platform/credential_store.h"
#include "platform/uuid.h"
#include "unit/settings_fake_wincred.h"

namespace wincred = platform::wincred;
using settings_test::FakeCredentials;

namespace {

// Puts the low byte of a unit first, so 0x00E9 gives E9 00. Surrogates are not checked, which lets
// a test build malformed blobs.
std::vector<uint8_t> le(std::u16string_view units) {
    std::vector<uint8_t> out;
    for (char16_t u : units) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

}  // namespace

TEST(SettingsWinCred, WritesTheGenericCredentialEarlierInstallationsUsed) {
    auto s = std::make_shared<FakeCredentials>();
    auto store = settings_test::fake_win_store(s);
    ASSERT_TRUE(store->write("dravex-qwisp", "xai_api_key", "k\xC3\xA9y \xF0\x9F\x98\x80").ok());

    ASSERT_EQ(s->entries.size(), 1u);
    const auto& c = s->entries.begin()->second;
    // The key name comes first and the service second, the reverse of the argument order of write.
    // With another target name, entries already stored would not be found.
    EXPECT_EQ(c.target_name, u"xai_api_key.dravex-qwisp");
    EXPECT_EQ(c.type, 1u);
    EXPECT_EQ(c.user_name, u"xai_api_key");
    EXPECT_EQ(c.persist, 3u);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_TRUE(c.target_alias.empty());
    EXPECT_FALSE(c.comment.empty());
    EXPECT_EQ(c.blob, le(u"k\u00e9y \U0001F600"));  // UTF-16LE, no terminator
    EXPECT_EQ(store->read("dravex-qwisp", "xai_api_key").value(), "k\xC3\xA9y \xF0\x9F\x98\x80");
}

TEST(SettingsWinCred, BlobLimitCountsUtf16Units) {
    const std::string limit_text =
        "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
    auto s = std::make_shared<FakeCredentials>();
    auto store = settings_test::fake_win_store(s);
    // 1280 units of two bytes fill the 2560 of the message exactly; one more unit would need 2562.
    ASSERT_TRUE(store->write("svc", "a", std::string(1280, 'k')).ok());
    EXPECT_EQ(store->write("svc", "a", std::string(1281, 'x')).error(), limit_text);
    // A character outside the BMP takes two code units.
    EXPECT_EQ(store->write("svc", "a", std::string(1279, 'x') + "\xF0\x9F\x98\x80").error(),
              limit_text);
    EXPECT_EQ(s->writes, 1) << "an over-long value must never reach the store";
    EXPECT_EQ(store->read("svc", "a").value(), std::string(1280, 'k'));
}

TEST(SettingsWinCred, ReadsValuesAsStoredAndRefusesMalformedBlobs) {
    auto s = std::make_shared<FakeCredentials>();
    auto store = settings_test::fake_win_store(s);
    // Plants the entry straight in the map, past write, so the blob can hold bytes that do not
    // come from encoding a text.
    auto put = [&](std::vector<uint8_t> blob) {
        s->entries[u"device_token.svc"] = {
            u"device_token.svc", 1, 0, u"device_token", 3, u"", u"", blob};
    };
    put(le(u"  spaced\t"));
    EXPECT_EQ(store->read("svc", "device_token").value(), "  spaced\t");
    put({});
    EXPECT_EQ(store->read("svc", "device_token").value(), "");
    // An odd number of bytes, a high surrogate with nothing after it, and a low surrogate with no
    // high one before it. None of them is valid UTF-16, so the read has to fail instead of giving
    // back a damaged value.
    for (auto bad : {std::vector<uint8_t>{'a', 0, 'b'}, le(u"a\xD800"), le(u"\xDC00z")}) {
        put(bad);
        EXPECT_FALSE(store->read("svc", "device_token").ok());
    }
    EXPECT_EQ(store->read("svc", "xai_api_key").error(),
              "No matching entry found in secure storage");
}

TEST(SettingsWinCred, SystemErrorTexts) {
    // 1168 and 1312 have wordings of their own, the others share one prefix, and 5 stands for
    // codes without a name in the text, which are shown as a number.
    const std::pair<uint32_t, const char*> cases[] = {
        {87, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
        {1004, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
        {1168, "No matching entry found in secure storage"},
        {1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
        {2202, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
        {5, "Platform secure storage failure: Windows error code 5"},
    };
    auto s = std::make_shared<FakeCredentials>();
    auto store = settings_test::fake_win_store(s);
    for (auto [code, text] : cases) {
        s->fail_writes = code;
        EXPECT_EQ(store->write("svc", "a", "v").error(), text);
    }
}

// The real Secret Service, in the private session bus that the test runner starts.
TEST(SettingsLibsecret, StoresReplacesAndReadsBack) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        GTEST_SKIP() << "no session bus";
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        // The text belongs to the GError, so it is copied before the error is freed.
        std::string why = error->message;
        g_error_free(error);
        GTEST_SKIP() << "session bus unreachable: " << why;
    }
    g_object_unref(bus);

    // A random service name keeps entries from earlier runs out of the way; the first read below
    // must find nothing.
    const std::string service = "dravex-qwisp-test-" + platform::uuid_v4();
    auto store = platform::open_os_credential_store();
    EXPECT_EQ(store->read(service, "xai_api_key").error(),
              "No matching entry found in secure storage");
    ASSERT_TRUE(store->write(service, "xai_api_key", " first \xC3\xA9").ok());
    ASSERT_TRUE(store->write(service, "device_token", "tok").ok());
    EXPECT_EQ(store->read(service, "xai_api_key").value(), " first \xC3\xA9");
    ASSERT_TRUE(store->write(service, "xai_api_key", "second").ok());
    // Read through a newly opened store, so the value cannot come from anything the first object
    // holds.
    EXPECT_EQ(platform::open_os_credential_store()->read(service, "xai_api_key").value(), "second");
    EXPECT_EQ(store->read(service, "device_token").value(), "tok");
    EXPECT_FALSE(store->read("dravex-qwisp-test-other", "device_token").ok());
}
