#include "settings/provisioning.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "settings/internal.h"
#include "support/app_log.h"
#include "support/text.h"

namespace settings {

namespace {

constexpr size_t kMaxTokenBytes = 512;
// What is read of a hand-off file at most: a token with room for the spaces and line ends around
// it, a name far longer than any a person types. A larger file fails its step unread, so that no
// file can take the program's memory.
constexpr uint64_t kMaxTokenFileBytes = 64 * 1024;
constexpr uint64_t kMaxNameFileBytes = 1024 * 1024;
constexpr const char* kTokenFailed = "token import failed";
constexpr const char* kNameFailed = "device name import failed";
constexpr const char* kLogTarget = "app_lib::settings";

bool present(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// UTF-8 text without one leading byte-order mark, trimmed; a file over the limit gives
// too_large.
support::Result<std::string> read_cleaned(const std::filesystem::path& p, uint64_t limit,
                                          const char* too_large) {
    const platform::StampedBytes read = QWISP_TRY(platform::read_regular_file(p, limit));
    if (read.over_limit) {
        return support::err(too_large);
    }
    const std::string& bytes = read.bytes;
    if (!support::is_valid_utf8(bytes)) {
        return support::err("stream did not contain valid UTF-8");
    }
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    return support::trim(text);
}

support::Status remove_file(const std::filesystem::path& p) {
    if (platform::remove_file(p) != 0) {
        return platform::os_error(errno);
    }
    return {};
}

support::Status import_token(const std::filesystem::path& file, SecretStore& secrets) {
    QWISP_TRY_ASSIGN(std::string token, read_cleaned(file, kMaxTokenFileBytes, kTokenFailed));
    if (token.empty() || token.size() > kMaxTokenBytes) {
        return support::err(kTokenFailed);
    }
    QWISP_TRY(secrets.save_device_token(token));
    if (secrets.load_device_token() != token) {
        return support::err(kTokenFailed);
    }
    QWISP_TRY(remove_file(file));
    support::log_info(kLogTarget, "device token imported from installer (len=" +
                                      std::to_string(token.size()) + ")");
    secrets.wake_uploader();
    return {};
}

support::Status import_name(const std::filesystem::path& file) {
    QWISP_TRY_ASSIGN(std::string name, read_cleaned(file, kMaxNameFileBytes, kNameFailed));
    if (name.empty()) {
        return support::err(kNameFailed);
    }
    QWISP_TRY(save_device_name(name));
    if (load_preferences().device_name != name) {
        return support::err(kNameFailed);
    }
    return remove_file(file);
}

// The file's presence is the request; its content is never read.
support::Status import_auto_send(const std::filesystem::path& file) {
    QWISP_TRY(internal::update_preferences([](AppPreferences& p) { p.voice_auto_send = true; }));
    QWISP_TRY(remove_file(file));
    support::log_info(kLogTarget, "voice auto-send turned on by the install package");
    return {};
}

// Both callers drop the result, and the uploader imports before every batch: a failure is logged
// once, and again only when it changes or comes back after the import went through.
void log_first_error(const std::filesystem::path& dir,
                     const std::optional<std::string>& first_error) {
    static std::mutex m;
    static std::optional<std::pair<std::filesystem::path, std::string>> logged;
    const std::lock_guard<std::mutex> lock(m);
    if (!first_error) {
        logged.reset();
        return;
    }
    auto now = std::make_pair(dir, *first_error);
    if (now != logged) {
        support::log_warn(kLogTarget, "installer hand-off import failed: " + *first_error +
                                          "; its file stays and is tried again");
        logged = std::move(now);
    }
}

}  // namespace

ProvisioningResult apply_pending_provisioning(SecretStore& secrets) {
    const auto dir = app_data_dir() / "provision";
    ProvisioningResult result;
    auto step = [&](const char* name, auto import, bool& done) {
        auto file = dir / name;
        if (!present(file)) {
            return;
        }
        support::Status st = import(file);
        if (st.ok()) {
            done = true;
        } else if (!result.first_error) {
            result.first_error = st.error();
        }
    };
    step(
        "device-token.pending", [&](const auto& f) { return import_token(f, secrets); },
        result.token_imported);
    step("device-name.pending", import_name, result.name_imported);
    step("voice-auto-send.pending", import_auto_send, result.auto_send_enabled);
    log_first_error(dir, result.first_error);
    return result;
}

ProvisioningResult apply_pending_provisioning() {
    return apply_pending_provisioning(secret_store());
}

}  // namespace settings
