/*
 * Reads a JSON manifest over HTTP, decides whether it offers a newer version, and fetches,
 * verifies and starts that version's installer. A check leaves its offer in found_; the install
 * step works on a copy of it, or runs a check first when there is none. Both share one HTTP
 * client, and m_ guards the client pointer and the offer but is never held during a transfer. The
 * installer stays in memory until its signature verifies, and only then is it written to disk and
 * launched.
 */
#include "shell/updater.h"

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/program_launch.h"
#include "platform/uuid.h"
#include "shell/minisign.h"
#include "shell/semver.h"
#include "support/app_log.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxManifest = 1 << 20;
// 512 << 20 is 536,870,912 bytes. The whole download is held in memory, because the signature is
// checked over all of it before anything is stored.
constexpr size_t kMaxInstaller = size_t{512} << 20;

// The colon after the host belongs to the prefix, so a URL has to name a port to match. The
// comparison is case-sensitive, unlike the https test in url_allowed().
bool is_loopback_http(std::string_view url) {
    return url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("http://localhost:", 0) == 0;
}

// Drops a single leading v: "v1.2.3" becomes "1.2.3", the form that is parsed, logged and shown to
// the page.
std::string version_text(std::string v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) {
        v.erase(0, 1);
    }
    return v;
}

// Takes the last path segment without query or fragment and drops other characters: a segment
// "app%20setup.exe?x=1" gives "app20setup.exe". Without a slash, npos + 1 wraps to 0 and the whole
// text is used.
std::string file_name_of(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::string safe;
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') {
            safe += c;
        }
    }
    // An empty name would make the installer path the folder itself, and the leading-dot test also
    // catches "." and "..".
    if (safe.empty() || safe[0] == '.') {
        safe = "qwisp-installer";
    }
    return safe;
}

// A failed call in words of its cause ("timeout", "network error", an "interrupted" reply), which
// the page's mapping looks for; the client's own text follows.
std::string transfer_error(const support::HttpResponse& res, const std::string& before_reply,
                           const std::string& during_reply) {
    // A status on a failed call means the reply had begun and then broke off.
    if (res.status.has_value()) {
        return during_reply + " (incomplete, network error): " + res.error;
    }
    const char* cause =
        res.failure == support::HttpFailure::Timeout ? " (timeout): " : " (network error): ";
    return before_reply + cause + res.error;
}

}  // namespace

UpdaterSettings updater_settings(const UpdaterConfig& config, std::string current_version) {
    UpdaterSettings s;
    // Only the first endpoint is used. With none configured the empty text is refused by
    // url_allowed() when a check starts.
    s.endpoint = config.endpoints.empty() ? std::string() : config.endpoints.front();
    s.pubkey = config.pubkey;
    s.current_version = std::move(current_version);
    s.launch = platform::launch_detached;
    if (auto url = platform::loopback_test_url("DRAVEX_QWISP_TEST_UPDATE_URL")) {
        s.endpoint = *url;
        // This also admits a loopback download URL, since url_allowed() tests both addresses.
        // Without a test key the configured one stays in force.
        s.allow_loopback_http = true;
        if (auto key = platform::env_text("DRAVEX_QWISP_TEST_UPDATE_PUBKEY")) {
            s.pubkey = *key;
        }
    }
    return s;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

support::Status Updater::url_allowed(const std::string& url, const char* what) const {
    if (support::starts_with_ascii_ci(url, "https://") ||
        (settings_.allow_loopback_http && is_loopback_http(url))) {
        return {};
    }
    return support::err(std::string(what) + " must use https: " + url);
}

// The lock covers both the test and the creation, so two threads cannot each build a client. The
// caller gets its own shared pointer and transfers with the lock released.
support::Result<std::shared_ptr<support::HttpClient>> Updater::client() {
    std::lock_guard g(m_);
    if (!http_) {
        support::HttpClientSettings hs;
        hs.timeout = std::chrono::seconds(30);
        QWISP_TRY_ASSIGN(http_, support::HttpClient::create(hs));
    }
    return http_;
}

// An empty result means there is nothing to install: status 204, or a version that is not newer.
// found_ changes only at the two ends of the comparison; an error or a 204 leaves an earlier offer
// in place.
support::Result<std::optional<UpdateInfo>> Updater::check() {
    QWISP_TRY(url_allowed(settings_.endpoint, "the update endpoint"));
    QWISP_TRY_ASSIGN(auto http, client());
    support::HttpRequest req;
    req.url = settings_.endpoint;
    req.headers = {{"Accept", "application/json"}};
    std::string body;
    bool too_large = false;
    // Returning false asks the client to stop, so the body exceeds the limit by no more than the
    // chunk that crossed it.
    req.on_body = [&](std::string_view chunk) {
        body.append(chunk);
        too_large = body.size() > kMaxManifest;
        return !too_large;
    };
    auto res = http->perform(std::move(req));
    // Tested before res.ok(): a transfer stopped by the callback may also count as failed, and
    // would then be reported as a network error.
    if (too_large) {
        return support::err("invalid update manifest: malformed, larger than 1 MiB");
    }
    if (!res.ok()) {
        return support::err(transfer_error(res, "could not reach the update server",
                                           "the update server's reply was interrupted"));
    }
    if (*res.status != 200) {
        if (*res.status == 204) {
            return std::optional<UpdateInfo>{};
        }
        return support::err("the update server answered with status " +
                            std::to_string(*res.status));
    }
    // The manifest comes from the network, so the strict reader reads it, as leniently as the
    // manifest has always been read: one byte-order mark skipped, the last of a repeated key wins.
    std::string_view doc = body;
    if (doc.starts_with("\xEF\xBB\xBF")) {
        doc.remove_prefix(3);
    }
    std::optional<std::string> compact;
    // validate() yields a value only for a bad document, so the negated test is the good case.
    // compact stays empty after either step fails.
    if (!support::json::validate(doc)) {
        compact = support::json::write_compact_sorted(doc);
    }
    if (!compact) {
        return support::err("invalid update manifest: not valid JSON");
    }
    using Kind = support::json::Kind;
    const auto j = support::json::View::root(*compact);
    // A root that is not an object ends in the same error as a missing version.
    const auto version = j.kind() == Kind::Object ? j.find("version") : std::nullopt;
    if (!version || version->kind() != Kind::String) {
        return support::err("invalid update manifest: malformed, no version text");
    }
    UpdateInfo info;
    info.version = version_text(version->string());
    const auto offered = parse_semver(info.version);
    const auto ours = parse_semver(settings_.current_version);
    if (!offered || !ours) {
        return support::err("invalid update manifest: malformed version " + info.version);
    }
    // An equal version is not an update: 1.4.0 offered to 1.4.0 lands here. Clearing found_ keeps
    // a later install from using an offer the server has since replaced.
    if (!(*offered > *ours)) {
        std::lock_guard g(m_);
        found_.reset();
        return std::optional<UpdateInfo>{};
    }
    // A missing or non-text field reads as empty. That is accepted for the date and the notes, but
    // refused below for the url and the signature.
    auto text = [](const support::json::View& o, const char* key) {
        const auto v = o.find(key);
        return v && v->kind() == Kind::String ? v->string() : std::string();
    };
    info.date = text(j, "pub_date");
    info.body = text(j, "notes");
    // Url and signature come from the entry for this platform when the manifest has "platforms",
    // otherwise from its top level. Version, date and notes are read from the top level in both
    // forms.
    auto entry = j;
    if (const auto platforms = j.find("platforms")) {
        const auto target = platforms->kind() == Kind::Object ? platforms->find(settings_.target)
                                                               : std::nullopt;
        if (!target || target->kind() != Kind::Object) {
            return support::err("the update manifest lists no download for this platform (" +
                                settings_.target + " not found)");
        }
        entry = *target;
    }
    info.url = text(entry, "url");
    info.signature = text(entry, "signature");
    if (info.url.empty()) {
        return support::err("invalid update manifest: malformed, no download url");
    }
    if (info.signature.empty()) {
        return support::err("the update is unsigned: the manifest gives no signature");
    }
    QWISP_TRY(url_allowed(info.url, "invalid update manifest: malformed, the download"));
    // Stored last, so found_ never holds an offer without a url, a signature and an accepted
    // scheme.
    std::lock_guard g(m_);
    found_ = info;
    return std::optional<UpdateInfo>{info};
}

support::Status Updater::download_and_install() {
    std::optional<UpdateInfo> info;
    {
        // The copy keeps this install on one offer even if another check replaces found_
        // meanwhile. The lock must end before check(), which takes the same non-recursive mutex.
        std::lock_guard g(m_);
        info = found_;
    }
    if (!info) {
        QWISP_TRY_ASSIGN(info, check());
        if (!info) {
            return support::err("no update is available");
        }
    }
    QWISP_TRY(url_allowed(info->url, "invalid update manifest: malformed, the download"));
    // Parsed before the transfer, so an unusable key costs no download.
    auto key = minisign::parse_public_key(settings_.pubkey);
    if (!key) {
        return support::err("cannot verify the update: the signing key is invalid");
    }
    QWISP_TRY_ASSIGN(auto http, client());
    support::HttpRequest req;
    req.url = info->url;
    // An installer may need far longer than the client's 30 seconds.
    req.timeout = std::chrono::minutes(10);
    std::string bytes;
    bool too_large = false;
    req.on_body = [&](std::string_view chunk) {
        bytes.append(chunk);
        too_large = bytes.size() > kMaxInstaller;
        return !too_large;
    };
    auto res = http->perform(std::move(req));
    if (too_large) {
        return support::err("the update download is larger than 512 MiB");
    }
    if (!res.ok()) {
        return support::err(transfer_error(res, "could not download the update",
                                           "the update download was interrupted"));
    }
    if (*res.status != 200) {
        return support::err("the update download answered with status " +
                            std::to_string(*res.status));
    }
    // The bytes verified here are the same ones written below; nothing may change them in between.
    if (auto st = minisign::verify(*key, info->signature, bytes); !st.ok()) {
        support::log_warn("app_lib::updater",
                          "update " + info->version + " refused: " + st.error());
        return support::err("the update's signature is not valid: " + st.error());
    }

    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) {
        return support::err("could not store the update: no temporary folder: " +
                            platform::os_error_text(ec));
    }
    // A new folder of a random name, private to the user: nobody else can swap the installer.
    const fs::path dir = temp / ("qwisp-update-" + platform::uuid_v4());
    // make_dir() reports its cause through errno, so no other call may come before it is read.
    if (platform::make_dir(dir) != 0) {
        return support::err("could not store the update: " + platform::os_error_text(errno));
    }
    const fs::path installer = dir / file_name_of(info->url);
    QWISP_TRY(platform::write_file(installer, bytes));
    // On Linux a newly written file may lack execute permission, and could then not be started.
    if (auto st = platform::make_owner_executable(installer); !st.ok()) {
        return support::err("could not store the update: " + st.error());
    }
    support::log_info("app_lib::updater", "starting the installer of version " + info->version);
    // updater_settings() fills launch; settings built another way need it too, since calling an
    // empty std::function throws.
    return settings_.launch(installer);
}

// The url and signature are left out. Invalid UTF-8 from the manifest is replaced, where the
// default handler would throw.
std::string Updater::to_page_json(const UpdateInfo& info) {
    nlohmann::ordered_json j;
    j["version"] = info.version;
    j["date"] = info.date;
    j["body"] = info.body;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shell
