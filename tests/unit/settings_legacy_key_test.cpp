/*
 * Checks how migrate_legacy_api_key moves a grokApiKey from JSON settings files into the secret
 * store. The tests write files at two candidate paths, run the migration and compare the bytes
 * left in the files with what the store holds. A file loses its key once the store holds the same
 * key; a file with a different key, or one that cannot be used, keeps its bytes. The last test
 * pins the order of the candidate paths.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "settings/legacy_key.h"
#include "settings/settings.h"
#include "support/interrupted_replace.h"
#include "support/log_capture.h"
#include "unit/settings_fake_wincred.h"
#include "unit/settings_fixture.h"

using settings_test::FakeCredentials;
using settings_test::ScopedEnv;
using settings_test::slurp;
using settings_test::spit;

namespace {

// Two candidate files and a store whose OS side counts its writes.
class SettingsLegacyKey : public ::testing::Test {
  protected:
    settings_test::TempDir tmp;
    // With no value in this variable the store goes to its OS side, here the fake, and not to the
    // memory keyring.
    ScopedEnv os_store{"DRAVEX_QWISP_TEST_KEYRING", std::nullopt};
    std::shared_ptr<FakeCredentials> os = std::make_shared<FakeCredentials>();
    // The lambda reads os through this, so os is declared before the store and destroyed after it.
    settings::SecretStore store{
        {"dravex-qwisp", [this] { return settings_test::fake_win_store(os); }, [] {}}};
    std::filesystem::path first = tmp.path() / "docs" / "sceneWright_config.json";
    std::filesystem::path second = tmp.path() / "local" / "sceneWright_config.json";

    void migrate() { settings::migrate_legacy_api_key({first, second}, store); }
};

}  // namespace

TEST_F(SettingsLegacyKey, MovesTheKeyAndRewritesTheRestSorted) {
    // The input has a byte order mark, a final CRLF, a repeated key and the integer 2^64, one more
    // than an unsigned 64-bit value can hold.
    spit(first,
         "\xEF\xBB\xBF{\"zeta\": {\"b\": [1, -2, 2.5, 18446744073709551616, {}, []], "
         "\"a\": \"\\u00e9/\\u0001\\\"\"}, \"grokApiKey\": \"xai-one-1\", \"dup\": 1, \"dup\": "
         "true, \"Alpha\": null}\r\n");
    migrate();
    EXPECT_EQ(store.load_api_key(), "xai-one-1");
    // Keys are sorted at both levels and the last of the two dup values counts. The escaped
    // e-acute becomes plain UTF-8 while the control character stays escaped, and 2^64 comes out as
    // a double. The byte order mark and the final line break are gone.
    EXPECT_EQ(slurp(first),
              "{\n"
              "  \"Alpha\": null,\n"
              "  \"dup\": true,\n"
              "  \"zeta\": {\n"
              "    \"a\": \"\xC3\xA9/\\u0001\\\"\",\n"
              "    \"b\": [\n"
              "      1,\n"
              "      -2,\n"
              "      2.5,\n"
              "      1.8446744073709552e+19,\n"
              "      {},\n"
              "      []\n"
              "    ]\n"
              "  }\n"
              "}");
}

TEST_F(SettingsLegacyKey, BothFilesAgainstOneStoredKey) {
    spit(first, R"({"grokApiKey": "xai-same-1"})");
    spit(second, R"({"grokApiKey": "xai-same-1", "x": 1})");
    migrate();
    EXPECT_EQ(slurp(first), "{}");
    EXPECT_EQ(slurp(second), "{\n  \"x\": 1\n}");
    // One write serves both files: when the second is looked at, the store already holds its key,
    // and only the file has to change.
    EXPECT_EQ(os->writes, 1);

    // Different keys: the first file's key wins the store, the second file keeps its own.
    spit(first, R"({"grokApiKey": "xai-new-1"})");
    spit(second, R"({"grokApiKey": "xai-other"})");
    // A new, empty store is needed here, because the fixture's own already holds xai-same-1 and
    // would keep it.
    auto shared = std::make_shared<FakeCredentials>();
    settings::SecretStore empty_store{
        {"dravex-qwisp", [shared] { return settings_test::fake_win_store(shared); }, [] {}}};
    settings::migrate_legacy_api_key({first, second}, empty_store);
    EXPECT_EQ(empty_store.load_api_key(), "xai-new-1");
    EXPECT_EQ(slurp(first), "{}");
    // Taking xai-other out of the file would lose it, since the store holds xai-new-1.
    EXPECT_EQ(slurp(second), R"({"grokApiKey": "xai-other"})");
}

TEST_F(SettingsLegacyKey, AStoredKeyIsNeverReplaced) {
    ASSERT_TRUE(store.save_api_key("xai-stored").ok());
    const std::string differs = R"({"grokApiKey": "xai-file-1"})";
    spit(first, differs);
    spit(second, R"({"grokApiKey": "xai-stored"})");
    migrate();
    EXPECT_EQ(slurp(first), differs);
    EXPECT_EQ(slurp(second), "{}");
    EXPECT_EQ(store.load_api_key(), "xai-stored");
    EXPECT_EQ(os->writes, 1) << "an equal key is not written again";
}

// The store holds keys trimmed; the file copy must still go, or it stays in clear text for ever.
TEST_F(SettingsLegacyKey, KeyWithSurroundingSpacesLeavesTheFile) {
    // In the raw string the backslash and n are a JSON escape, so the parsed key ends in a line
    // break. The key has to be compared with the store in its trimmed form, or the file would seem
    // to hold a different key.
    spit(first, R"({"grokApiKey": "  xai-spaced\n", "keep": "me"})");
    migrate();
    EXPECT_EQ(store.load_api_key(), "xai-spaced");
    EXPECT_EQ(slurp(first), "{\n  \"keep\": \"me\"\n}");
}

#ifndef _WIN32  // links need a privilege on Windows (and wine has none)
// The mod's file, reached through a link: a failed rewrite leaves it whole, and the rewrite
// replaces the file the link names, keeping the link and the file's mode.
TEST_F(SettingsLegacyKey, RewriteReplacesTheWholeFileOrNothing) {
    const auto real = tmp.path() / "mod" / "config.json";
    const std::string original = R"({"grokApiKey": "xai-k-1111", "keep": 1})";
    spit(real, original);
    // Set by hand so that the check at the end can tell a kept mode from the usual 0644 or 0600 of
    // a newly made file.
    std::filesystem::permissions(real, std::filesystem::perms(0640));
    std::filesystem::create_directories(first.parent_path());
    std::filesystem::create_symlink(real, first);
    {
        testsupport::LogCapture log;
        // Makes the replace step end with this error for as long as the object lives. The block
        // ends before the second migrate, which can then succeed.
        testsupport::InterruptedReplace disk_full(
            [] { return support::Status(support::err("No space left on device")); });
        migrate();
        // The key left in clear text is not kept quiet.
        EXPECT_EQ(log.count("app_lib::settings The API key stays in the mod's settings file for "
                            "now: No space left on device"),
                  1u);
    }
    // After the failed rewrite the key is in both places. The next run finds the same key in the
    // store and only has to finish the file.
    EXPECT_EQ(store.load_api_key(), "xai-k-1111");
    EXPECT_EQ(slurp(real), original);

    migrate();
    EXPECT_TRUE(std::filesystem::is_symlink(first));
    EXPECT_EQ(slurp(real), "{\n  \"keep\": 1\n}");
#ifndef _WIN32
    EXPECT_EQ(settings_test::mode_of(real), 0640u);
#endif
    // A single entry in the folder means that neither the failed attempt nor the good one left a
    // temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real.parent_path()), {}), 1);
}
#endif

TEST_F(SettingsLegacyKey, UnusableFilesAreLeftAlone) {
    // Text after the object, an array at the top, an empty, blank, null or numeric key, no key at
    // all, a byte that is not UTF-8, a second byte order mark, a trailing comma, and a number
    // beyond the range of a double (about 1.8e308). A key that could be picked out of a broken
    // file is still not taken.
    const std::string cases[] = {
        R"({"grokApiKey": "xai-k-1111"} x)",
        R"([{"grokApiKey": "xai-k-1111"}])",
        R"({"grokApiKey": ""})",
        R"({"grokApiKey": "   "})",
        R"({"grokApiKey": null})",
        R"({"grokApiKey": 5})",
        R"({"other": "xai-k-1111"})",
        "{\"grokApiKey\": \"xai-\xFF\"}",
        "\xEF\xBB\xBF\xEF\xBB\xBF{\"grokApiKey\": \"xai-k\"}",
        "{\"grokApiKey\": \"xai-k\",}",
        "{\"grokApiKey\": \"xai-k\", \"huge\": 1e400}",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        spit(first, bytes);
        migrate();
        EXPECT_EQ(slurp(first), bytes);
    }
    // The first file still holds the last case's bytes, so neither candidate is usable in this
    // run.
    std::filesystem::create_directories(second);  // a folder of that name
    migrate();
    EXPECT_EQ(store.load_api_key(), std::nullopt);
    EXPECT_EQ(os->writes, 0);
}

#ifndef _WIN32  // sparse files
// A file larger than memory (sparse here, taking no room) is passed over unread, with a word in
// the log; the other file is still looked at.
TEST_F(SettingsLegacyKey, AFileFarTooLargeIsPassedOverUnread) {
    testsupport::LogCapture log;
    std::filesystem::create_directories(first.parent_path());
    const int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets only the length, 64 GiB, and writes no data. The constant is made an off_t before the
    // shift, since 64 << 30 does not fit a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
    spit(second, R"({"grokApiKey": "xai-second-1"})");
    migrate();
    EXPECT_EQ(store.load_api_key(), "xai-second-1");
    EXPECT_EQ(std::filesystem::file_size(first), uint64_t{64} << 30);
    EXPECT_EQ(log.count("is larger than 4194304 bytes; it is not looked at for an API key"), 1u);
}
#endif

TEST(SettingsLegacyKeyCandidates, DocumentsFirstThenLocalAppData) {
    testsupport::ScopedKnownFolder docs(platform::KnownFolder::Documents, "/home/kid/Documents");
    testsupport::ScopedKnownFolder local(platform::KnownFolder::LocalAppData,
                                         "/home/kid/.local/share");
    EXPECT_EQ(
        settings::legacy_config_candidates(),
        (std::vector<std::filesystem::path>{
            "/home/kid/Documents/Dravex.trek/settings/sceneWright_config.json",
            "/home/kid/.local/share/Dravex/Dravex.trek/current/settings/sceneWright_config.json"}));
    // Overrides the Documents folder a second time, now with none. Its candidate is left out of
    // the list instead of being built from an empty path.
    testsupport::ScopedKnownFolder no_docs(platform::KnownFolder::Documents, std::nullopt);
    EXPECT_EQ(settings::legacy_config_candidates().size(), 1u);
}
