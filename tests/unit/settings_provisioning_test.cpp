/*
 * Checks how apply_pending_provisioning takes over a device token, a device name and a voice
 * auto-send switch from .pending files in the provision folder. The tests write those files
 * through hand_off, call run, and compare the result with the store, the preferences and the files
 * left over. A file is deleted when its step has succeeded; a failed step keeps its file for the
 * next run and does not stop the steps after it. Wake-ups and log lines are counted as well.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <vector>

#include "settings/provisioning.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "unit/settings_fixture.h"

using settings_test::ScopedEnv;
using settings_test::spit;

namespace {

// Base classes are built before members, so DataDirTest has set the data folder and the memory
// keyring in the environment before the store exists.
class SettingsProvisioning : public ::testing::Test, public settings_test::DataDirTest {
  protected:
    std::filesystem::path hand_off(const char* name) const { return data() / "provision" / name; }
    settings::ProvisioningResult run() { return settings::apply_pending_provisioning(store); }
    std::vector<std::string> logged() { return log_.lines(); }

    int wakes = 0;
    // There is no OS side to open, as the memory keyring is selected; the last field is the
    // wake-up that the tests count.
    settings::SecretStore store{{"dravex-qwisp", nullptr, [this] { ++wakes; }}};

  private:
    testsupport::LogCapture log_;
};

}  // namespace

TEST_F(SettingsProvisioning, NothingToImport) {
    auto r = run();
    EXPECT_FALSE(r.first_error || r.token_imported || r.name_imported || r.auto_send_enabled);
    // A folder with the name of a hand-off file counts as nothing to import and not as an error.
    std::filesystem::create_directories(data() / "provision" / "device-name.pending");
    r = run();
    EXPECT_FALSE(r.first_error || r.token_imported || r.name_imported || r.auto_send_enabled);
    // A run that changes nothing must not create the preferences file either.
    EXPECT_FALSE(std::filesystem::exists(prefs_file()));
}

TEST_F(SettingsProvisioning, ImportsAllThreeAndDeletesTheFiles) {
    // The longest token that is accepted; 513 characters are refused in the next test. The file
    // below has 519 bytes, 3 + 2 + 512 + 2, so the limit applies after the byte order mark and the
    // blanks are cut off.
    const std::string token(512, 't');
    spit(hand_off("device-token.pending"), "\xEF\xBB\xBF  " + token + "\r\n");
    spit(hand_off("device-name.pending"), "\xEF\xBB\xBF Mia's PC \xC3\xA9\n");
    // The content does not count, not even as UTF-8: the file being there is what turns the
    // setting on.
    spit(hand_off("voice-auto-send.pending"), "\xFF anything");
    // Upload starts switched off, so that the check below can show the import turning it on.
    ASSERT_TRUE(settings::set_upload_enabled(false).ok());

    auto r = run();
    EXPECT_EQ(r.first_error, std::nullopt);
    EXPECT_TRUE(r.token_imported && r.name_imported && r.auto_send_enabled);
    EXPECT_EQ(store.load_device_token(), token);
    EXPECT_TRUE(store.device_token_configured());
    auto prefs = settings::load_preferences();
    EXPECT_TRUE(prefs.upload_enabled);
    EXPECT_EQ(prefs.device_name, "Mia's PC \xC3\xA9");
    EXPECT_TRUE(prefs.voice_auto_send);
    EXPECT_EQ(wakes, 2) << "one from the token save, one from the import";
    for (const char* f :
         {"device-token.pending", "device-name.pending", "voice-auto-send.pending"}) {
        EXPECT_FALSE(std::filesystem::exists(hand_off(f))) << f;
    }
    // The token's length is logged, not its text, and the name import adds no line.
    EXPECT_EQ(logged(),
              (std::vector<std::string>{
                  "INFO app_lib::settings device token imported from installer (len=512)",
                  "INFO app_lib::settings voice auto-send turned on by the install package"}));
}

TEST_F(SettingsProvisioning, RefusedFilesStayAndFailAtEveryRun) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string(513, 't'), "token import failed"},
        {"", "token import failed"},
        {" \r\n\t\xC2\xA0", "token import failed"},
        {"tok-7ch", "Device token must be at least 8 characters long"},
        {"tok\xFF", "stream did not contain valid UTF-8"},
    };
    for (const auto& [content, error] : cases) {
        SCOPED_TRACE(error + " for " + std::to_string(content.size()) + " bytes");
        spit(hand_off("device-token.pending"), content);
        // The second run has to fail in the same way, so the first may neither delete the file nor
        // pass over it from then on.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = run();
            EXPECT_EQ(r.first_error, error);
            EXPECT_FALSE(r.token_imported);
        }
        EXPECT_TRUE(std::filesystem::exists(hand_off("device-token.pending")));
    }
    EXPECT_EQ(store.load_device_token(), std::nullopt);
    EXPECT_EQ(wakes, 0);

    // The token step comes first, and its error would hide that of the name step.
    std::filesystem::remove(hand_off("device-token.pending"));
    for (const auto& [content, error] : std::vector<std::pair<std::string, std::string>>{
             {"  \n", "device name import failed"},
             {"\xC3", "stream did not contain valid UTF-8"}}) {
        spit(hand_off("device-name.pending"), content);
        EXPECT_EQ(run().first_error, error);
        EXPECT_TRUE(std::filesystem::exists(hand_off("device-name.pending")));
    }
    EXPECT_EQ(settings::load_preferences().device_name, "");
}

#ifndef _WIN32  // sparse files
// A file larger than memory (sparse here, taking no room) fails its step unread, as an
// over-long token does.
TEST_F(SettingsProvisioning, FilesFarTooLargeFailUnread) {
    // A failed ASSERT returns from this lambda only, not from the test; the macro also needs the
    // lambda to return void.
    auto sparse = [](const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
        ::close(fd);
    };
    sparse(hand_off("device-token.pending"));
    sparse(hand_off("device-name.pending"));
    auto r = run();
    EXPECT_EQ(r.first_error, "token import failed");
    EXPECT_FALSE(r.token_imported || r.name_imported);
    // Both files fail, but the token's error is the one reported. With that file gone, the name's
    // error shows.
    std::filesystem::remove(hand_off("device-token.pending"));
    EXPECT_EQ(run().first_error, "device name import failed");
    EXPECT_TRUE(std::filesystem::exists(hand_off("device-name.pending")));
    EXPECT_EQ(store.load_device_token(), std::nullopt);
}
#endif

TEST_F(SettingsProvisioning, FirstErrorIsTheEarliestStepAndLaterStepsStillRun) {
    spit(hand_off("device-token.pending"), "");
    spit(hand_off("device-name.pending"), " ");
    EXPECT_EQ(run().first_error, "token import failed");

    // The blank name file is still there from above, so its step now fails between two that
    // succeed.
    spit(hand_off("device-token.pending"), "good-token");
    spit(hand_off("voice-auto-send.pending"), "");
    auto r = run();
    EXPECT_TRUE(r.token_imported);
    EXPECT_FALSE(r.name_imported);
    EXPECT_TRUE(r.auto_send_enabled);
    EXPECT_EQ(r.first_error, "device name import failed");
    EXPECT_FALSE(std::filesystem::exists(hand_off("device-token.pending")));
    EXPECT_TRUE(settings::voice_auto_send());
}

TEST_F(SettingsProvisioning, TokenThatDoesNotReadBackStaysPending) {
    // This variable wins over the stored token on a load. The import saves from-file, reads back
    // from-env, and takes the step as failed.
    ScopedEnv forced("DRAVEX_QWISP_TEST_DEVICE_TOKEN", "from-env");
    spit(hand_off("device-token.pending"), "from-file");
    auto r = run();
    EXPECT_EQ(r.first_error, "token import failed");
    EXPECT_FALSE(r.token_imported);
    EXPECT_EQ(store.memory_keyring().get("device_token"), "from-file");
    EXPECT_TRUE(std::filesystem::exists(hand_off("device-token.pending")));
    EXPECT_EQ(wakes, 1) << "only the token save's own wake";
}

TEST_F(SettingsProvisioning, PreferencesThatCannotBeSavedKeepTheFiles) {
    // Saving a token also switches upload on in the preferences, and that part fails here. The
    // token is therefore in the store while its step still counts as failed, its file stays and
    // the uploader is not woken.
    std::filesystem::create_directories(prefs_file());  // a folder where the file belongs
    spit(hand_off("device-token.pending"), "token-kept");
    spit(hand_off("device-name.pending"), "pc");
    spit(hand_off("voice-auto-send.pending"), "");
    auto r = run();
#ifdef _WIN32
    // Opening a folder as a file is refused with another error on Windows than on POSIX systems.
    EXPECT_EQ(r.first_error, "preferences.json cannot be read: Permission denied (os error 13)");
#else
    EXPECT_EQ(r.first_error, "preferences.json cannot be read: Is a directory (os error 21)");
#endif
    EXPECT_FALSE(r.token_imported || r.name_imported || r.auto_send_enabled);
    EXPECT_EQ(store.load_device_token(), "token-kept") << "the token is stored all the same";
    for (const char* f :
         {"device-token.pending", "device-name.pending", "voice-auto-send.pending"}) {
        EXPECT_TRUE(std::filesystem::exists(hand_off(f))) << f;
    }
    EXPECT_EQ(wakes, 0);
}

TEST_F(SettingsProvisioning, FirstErrorIsLoggedOnceWhileItLasts) {
    // The uploader imports before every batch: one line per failure, not one per batch.
    const std::string line =
        "WARN app_lib::settings installer hand-off import failed: token import failed; its file "
        "stays and is tried again";
    auto lines_logged = [&] {
        const auto all = logged();
        return std::count(all.begin(), all.end(), line);
    };
    spit(hand_off("device-token.pending"), "");
    run();
    run();
    EXPECT_EQ(lines_logged(), 1);

    // A successful import ends the failure, so the same error afterwards is new again and makes
    // the second line.
    spit(hand_off("device-token.pending"), "good-token");
    EXPECT_TRUE(run().token_imported);
    spit(hand_off("device-token.pending"), "");
    run();
    EXPECT_EQ(lines_logged(), 2);
}
