#pragma once
// The self-updater: reads the manifest from the configured endpoint, offers a newer version, and
// installs it only when its minisign signature verifies with the configured key.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/context.h"
#include "support/http_client.h"
#include "support/result.h"

namespace shell {

struct UpdateInfo {
    std::string version;
    std::string date;
    std::string body;
    std::string url;
    std::string signature;
};

// The manifest's platform key of the system this program was built for.
const char* update_target();

struct UpdaterSettings {
    std::string endpoint;
    std::string pubkey;
    std::string current_version;
    // Only with the loopback test seam: plain http to 127.0.0.1 or localhost is accepted too.
    bool allow_loopback_http = false;
    // The manifest's platform key.
    std::string target = update_target();
    // Starts the verified installer detached from this process.
    std::function<support::Status(const std::filesystem::path&)> launch;
};

// The configured endpoint and key, replaced by DRAVEX_QWISP_TEST_UPDATE_URL and
// DRAVEX_QWISP_TEST_UPDATE_PUBKEY only when the URL is a loopback http:// URL.
UpdaterSettings updater_settings(const UpdaterConfig& config, std::string current_version);

class Updater {
  public:
    explicit Updater(UpdaterSettings settings);

    // None when the offered version is not newer than ours.
    support::Result<std::optional<UpdateInfo>> check();
    // Installs the update the last check found (checking first if none did): download, verify,
    // write into a private temp folder, launch. On success the caller ends the process.
    support::Status download_and_install();

    // {"version","date","body"} as the page reads it.
    static std::string to_page_json(const UpdateInfo& info);

  private:
    support::Status url_allowed(const std::string& url, const char* what) const;
    support::Result<std::shared_ptr<support::HttpClient>> client();

    UpdaterSettings settings_;
    std::mutex m_;
    std::shared_ptr<support::HttpClient> http_;
    std::optional<UpdateInfo> found_;
};

}  // namespace shell
