/*
 * Runs the updater against a local HTTP server that serves a manifest and an installer from the
 * fixtures. The fixture constructor publishes a valid update, make() builds an updater pointed at
 * it, and tests then replace a route to bring about one particular fault. A check reads the
 * manifest, and an install downloads the file, verifies its signature and hands the stored path to
 * the launch hook, which here only records it. Routes are read at request time, so what is
 * published before a call decides its result. Version ordering and the environment overrides for
 * the settings are tested separately, without the server.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "shell/semver.h"
#include "shell/updater.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace {

using testsupport::FakeResponse;

// The manifest's key for the platform the tests run on.
const std::string kTarget = shell::UpdaterSettings{}.target;

std::string fixture(const std::string& name) {
    return platform::read_file(std::string(QWISP_SOURCE_DIR) + "/tests/fixtures/updater/" + name)
        .value();
}

class UpdaterTest : public ::testing::Test {
  protected:
    // Leaves a good update in place: 0.2.655 is one patch above the 0.2.654 that make() claims to
    // run, and the signature belongs to key_a.pub, the default key there.
    UpdaterTest() {
        server.route("/installer.sh",
                     FakeResponse::text(200, fixture("installer.sh"), "application/octet-stream"));
        publish("0.2.655", fixture("installer.sh.a.minisig"));
    }
    // Replaces the manifest, so an updater that already exists sees the new one at its next check.
    // An empty url stands for the installer on the test server. Only kTarget is listed under
    // platforms.
    void publish(const std::string& version, const std::string& signature,
                 const std::string& url = "") {
        nlohmann::json m = {{"version", version},
                            {"notes", "Bigger wishes"},
                            {"pub_date", "2026-03-01T12:00:00Z"},
                            {"platforms",
                             {{kTarget,
                               {{"url", url.empty() ? server.url("/installer.sh") : url},
                                {"signature", signature}}}}}};
        server.route("/latest.json", FakeResponse::text(200, m.dump()));
    }
    // The launch hook captures this, so the updater must not outlive the fixture. Plain http has
    // to be allowed because the test server does not speak https.
    shell::Updater make(const std::string& pubkey_file = "key_a.pub") {
        shell::UpdaterSettings s;
        s.endpoint = server.url("/latest.json");
        s.pubkey = fixture(pubkey_file);
        s.current_version = "0.2.654";
        s.allow_loopback_http = true;
        s.launch = [this](const std::filesystem::path& p) {
            launched.push_back(p);
            return support::Status{};
        };
        return shell::Updater(std::move(s));
    }
    testsupport::FakeHttpServer server;
    // Paths given to the launch hook, in call order; when it is empty, nothing was started.
    std::vector<std::filesystem::path> launched;
};

}  // namespace

TEST(SemVer, Ordering) {
    auto v = [](const char* s) { return shell::parse_semver(s).value(); };
    EXPECT_LT(v("0.2.654"), v("0.2.655"));
    // Parts compare as numbers: 10 is above 2, although the text "10" sorts before "2". The same
    // holds for alpha.2 and alpha.10 below.
    EXPECT_LT(v("0.2.654"), v("0.10.0"));
    EXPECT_LT(v("1.0.0-alpha"), v("1.0.0"));
    EXPECT_LT(v("1.0.0-alpha.2"), v("1.0.0-alpha.10"));
    // A numeric pre-release identifier ranks below one with letters.
    EXPECT_LT(v("1.0.0-2"), v("1.0.0-alpha"));
    // Build metadata takes no part in the comparison.
    EXPECT_EQ(v("1.2.3+build.7"), v("1.2.3"));
    // In order: a missing part, a leading zero, an empty pre-release, letters for numbers, a
    // fourth part, and no text at all.
    for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "a.b.c", "1.2.3.4", ""}) {
        EXPECT_FALSE(shell::parse_semver(bad).has_value()) << bad;
    }
}

TEST_F(UpdaterTest, CheckOffersOnlyNewerVersions) {
    auto up = make();
    auto found = up.check();
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(shell::Updater::to_page_json(**found),
              R"({"version":"0.2.655","date":"2026-03-01T12:00:00Z","body":"Bigger wishes"})");
    // An equal version, an older one, and an older one with a leading v, which must parse or the
    // check would fail. The signature "x" does no harm because nothing is offered.
    for (const char* v : {"0.2.654", "0.2.653", "v0.1.0"}) {
        publish(v, "x");
        auto none = up.check();
        ASSERT_TRUE(none.ok()) << none.error();
        EXPECT_FALSE(none->has_value()) << v;
    }
    // Read as it always was: a byte-order mark skipped, the last of a repeated key counts.
    server.route(
        "/latest.json",
        FakeResponse::text(200, "\xEF\xBB\xBF{\"version\":\"9.9.9\",\"version\":\"0.2.653\"}"));
    // Had the first key counted, 9.9.9 would have been offered. The absent platforms entry is no
    // error either, since 0.2.653 is not newer.
    auto none = up.check();
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());
}

// Each failure names its cause in words the page's mapping looks for (network, timeout, json,
// malformed, platform, signature).
TEST_F(UpdaterTest, CheckFailuresNameTheirCause) {
    FakeResponse cut = FakeResponse::text(200, R"({"version":"9.9.9","notes":"long)");
    // More bytes are promised than the body holds, so the reply ends early and must be reported as
    // interrupted, not as bad JSON.
    cut.declared_length = 500;
    FakeResponse reset;
    reset.reset = true;
    // The version is newer and the platform is listed with a url, so the check gets as far as the
    // absent signature.
    const std::string unsigned_manifest = R"({"version":"9.9.9","platforms":{")" + kTarget +
                                          R"(":{"url":")" + server.url("/installer.sh") + R"("}}})";
    struct Case {
        FakeResponse reply;
        std::string error;  // whole text, or its start when it ends with ": "
    } cases[] = {
        {FakeResponse::text(500, "oops"), "the update server answered with status 500"},
        {FakeResponse::text(200, "{not json"), "invalid update manifest: not valid JSON"},
        {FakeResponse::text(200, R"({"version":5})"),
         "invalid update manifest: malformed, no version text"},
        {FakeResponse::text(200, R"({"version":"9.9.9","version":5})"),
         "invalid update manifest: malformed, no version text"},
        {FakeResponse::text(200, R"({"version":"soon"})"),
         "invalid update manifest: malformed version soon"},
        {FakeResponse::text(200, R"({"version":"9.9.9","platforms":{}})"),
         "the update manifest lists no download for this platform (" + kTarget + " not found)"},
        {FakeResponse::text(200, unsigned_manifest),
         "the update is unsigned: the manifest gives no signature"},
        {reset, "could not reach the update server (network error): "},
        {cut, "the update server's reply was interrupted (incomplete, network error): "},
    };
    // A fresh updater is made for each reply, so no case depends on an earlier one. In the
    // repeated-key case the last value, 5, is judged, and the valid 9.9.9 before it does not help.
    for (auto& c : cases) {
        server.route("/latest.json", c.reply);
        auto r = make().check();
        ASSERT_FALSE(r.ok()) << c.error;
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }

    // The version is newer and a signature is present, which leaves the ftp scheme as the reason
    // to refuse. The check itself refuses it, before any download is asked for.
    publish("9.9.9", "sig", "ftp://example.com/x");
    auto r = make().check();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(
        r.error().starts_with("invalid update manifest: malformed, the download must use "
                              "https: ftp://example.com/x"))
        << r.error();

    // Comes last because nothing can be fetched from here on. A stopped server gives the same
    // wording as a dropped connection.
    server.stop();
    r = make().check();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("could not reach the update server (network error): "))
        << r.error();
}

TEST_F(UpdaterTest, InstallFailuresNameTheirCauseAndLaunchNothing) {
    auto up = make();
    ASSERT_TRUE(up.check().ok());

    FakeResponse cut = FakeResponse::text(200, fixture("installer.sh"), "application/octet-stream");
    // The check above has already passed, so this failure can come only from the download.
    cut.cut_after = 10;
    server.route("/installer.sh", cut);
    auto st = up.download_and_install();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(
        st.error().starts_with("the update download was interrupted (incomplete, network error): "))
        << st.error();

    // A temporary folder that does not exist is an error of this install, not of the program.
    server.route("/installer.sh",
                 FakeResponse::text(200, fixture("installer.sh"), "application/octet-stream"));
    testsupport::TempDir tmp;
    // The folder tmp exists but its child "gone" is never created, so the lookup of a temporary
    // folder fails. The same updater is used again after its failed download.
    testsupport::ScopedEnv tmpdir("TMPDIR", (tmp.path() / "gone").string());
    // Windows reads TMP, then TEMP.
    testsupport::ScopedEnv tmp_win("TMP", (tmp.path() / "gone").string());
    testsupport::ScopedEnv temp_win("TEMP", (tmp.path() / "gone").string());
    st = up.download_and_install();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().starts_with("could not store the update: no temporary folder: "))
        << st.error();
    EXPECT_TRUE(launched.empty());
}

TEST_F(UpdaterTest, EndpointMustBeHttpsUnlessTheLoopbackSeamIsOn) {
    shell::UpdaterSettings s;
    s.endpoint = server.url("/latest.json");
    s.current_version = "0.2.654";
    auto r = shell::Updater(s).check();
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().rfind("the update endpoint must use https", 0), 0u);
    // The address is refused before a single request goes out.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(UpdaterTest, InstallsOnlyWhatTheConfiguredKeyVerified) {
    auto up = make();
    ASSERT_TRUE(up.check().ok());
    ASSERT_TRUE(up.download_and_install().ok());
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(platform::read_file(launched[0]).value(), fixture("installer.sh"));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(launched[0].c_str(), &st), 0);
    // Only the owner may read, write or run the stored installer. The mask drops the file type
    // bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    // This removes the whole parent folder, so it relies on the installer being stored in a folder
    // of its own.
    std::filesystem::remove_all(launched[0].parent_path());

    launched.clear();
    // The installer is unchanged but the signature comes from key b, while make() still configures
    // key a.
    publish("0.2.656", fixture("installer.sh.b.minisig"));
    auto other = make();  // no check first: it checks by itself
    auto refused = other.download_and_install();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "the update's signature is not valid: the signature was made with another key");
    EXPECT_TRUE(launched.empty());

    // Now the key matches and the content does not: the signature covers the installer without the
    // appended line.
    server.route("/installer.sh", FakeResponse::text(200, fixture("installer.sh") + "rm -rf ~\n",
                                                     "application/octet-stream"));
    publish("0.2.656", fixture("installer.sh.a.minisig"));
    refused = make().download_and_install();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "the update's signature is not valid: signature verification failed");
    EXPECT_TRUE(launched.empty());
}

TEST(UpdaterSettings, TestSeamsOnlyForLoopbackHttp) {
    shell::UpdaterConfig config{{"https://updates.example/dravex-qwisp/latest.json"}, "CONFIGURED"};
    {
        testsupport::ScopedEnv url("DRAVEX_QWISP_TEST_UPDATE_URL",
                                   "http://127.0.0.1:9/latest.json");
        testsupport::ScopedEnv key("DRAVEX_QWISP_TEST_UPDATE_PUBKEY", "TESTKEY");
        auto s = shell::updater_settings(config, "0.2.654");
        EXPECT_EQ(s.endpoint, "http://127.0.0.1:9/latest.json");
        EXPECT_EQ(s.pubkey, "TESTKEY");
        EXPECT_TRUE(s.allow_loopback_http);
    }
    // One address is https on another host, the other is http but not loopback. Both are ignored,
    // and the test key is ignored with them, so a foreign address cannot bring its own key.
    for (const char* foreign : {"https://evil.example/latest.json", "http://10.0.0.1:80/x"}) {
        testsupport::ScopedEnv url("DRAVEX_QWISP_TEST_UPDATE_URL", foreign);
        testsupport::ScopedEnv key("DRAVEX_QWISP_TEST_UPDATE_PUBKEY", "TESTKEY");
        auto s = shell::updater_settings(config, "0.2.654");
        EXPECT_EQ(s.endpoint, config.endpoints[0]);
        EXPECT_EQ(s.pubkey, "CONFIGURED");
        EXPECT_FALSE(s.allow_loopback_http);
    }
}
