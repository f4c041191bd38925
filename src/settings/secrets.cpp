/*
 * Loads, checks, masks and saves two secrets, kept in the platform's credential store or in a map
 * in memory. A load runs through read_store, valid and remember, so a short value is dropped and
 * any other reaches the mask before the caller sees it. A save trims and refuses bad input first,
 * then writes and masks; a device token also updates the cached presence, switches uploads on and
 * wakes the uploader. Slow work goes to pool threads: key reads share one loop and queued saves
 * another, with their state under view_m_, and the destructor waits for both loops.
 */
#include "settings/secrets.h"

#include <cerrno>
#include <mutex>

#include "platform/environment.h"
#include "settings/internal.h"
#include "settings/settings.h"
#include "support/app_log.h"
#include "support/barrier.h"
#include "support/runtime.h"
#include "support/text.h"

namespace settings {

namespace {

constexpr const char* kLogTarget = "app_lib::settings";
// Entries are stored under these names, so a renamed account would no longer find what was saved
// before. The messages below take every account other than this one for the device token.
constexpr const char* kApiKeyAccount = "xai_api_key";
constexpr const char* kDeviceTokenAccount = "device_token";

// Never destroyed: other threads may still use it while the process exits.
std::mutex& uploader_wake_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::function<void()>& uploader_wake() {
    static auto* wake = new std::function<void()>();
    return *wake;
}
void wake_set_uploader() {
    std::function<void()> wake;
    {
        const std::lock_guard<std::mutex> lock(uploader_wake_mutex());
        // Copied under the lock and run outside it, so that a slow wake holds up nobody and may
        // itself call set_uploader_wake.
        wake = uploader_wake();
    }
    if (wake) {
        wake();
    }
}

std::string_view secret_title(const std::string& account) {
    return account == kApiKeyAccount ? "API key" : "Device token";
}

// Counts characters, not bytes: four two-byte letters are eight bytes but count as 4.
bool too_short(std::string_view value) {
    return support::code_point_count(value) < support::kMinSecretChars;
}

// Chosen anew at every access so a test can switch stores within one process.
bool memory_keyring_selected() {
    auto v = platform::env_text("DRAVEX_QWISP_TEST_KEYRING");
    return v && *v == "memory";
}

}  // namespace

// A lock that cannot be had reads as no value here, while set reports it as an error.
std::optional<std::string> MemoryKeyring::get(const std::string& account) {
    auto map = map_.lock();
    if (!map) {
        return std::nullopt;
    }
    auto it = (*map)->find(account);
    if (it == (*map)->end() || it->second.empty()) {
        return std::nullopt;
    }
    return it->second;
}

support::Status MemoryKeyring::set(const std::string& account, const std::string& value) {
    auto map = map_.lock();
    if (!map) {
        return support::err("memory keyring lock");
    }
    (**map)[account] = value;
    return {};
}

// The hooks are given by position, so this list must follow the field order of Hooks.
SecretStore::SecretStore()
    : SecretStore(Hooks{"dravex-qwisp", platform::open_os_credential_store, wake_set_uploader,
                        &support::secret_mask()}) {}

// A value that valid drops comes back as none with failed still false: the store did answer, so
// device_token_configured may remember the token as absent.
SecretStore::Read SecretStore::load(const std::string& account) {
    Read read = read_store(account);
    read.value = valid(account, std::move(read.value));
    remember(read.value);
    return read;
}

std::optional<std::string> SecretStore::valid(const std::string& account,
                                              std::optional<std::string> value) {
    if (!value || !too_short(*value)) {
        return value;
    }
    bool first = false;
    {
        std::lock_guard g(view_m_);
        // insert reports true only for an account not yet in the set, which makes the warning come
        // once; the logging itself waits until view_m_ is free.
        first = short_warned_.insert(account).second;
    }
    if (first) {
        support::log_warn(kLogTarget, std::string("The stored ") +
                                          (account == kApiKeyAccount ? "API key" : "device token") +
                                          " is shorter than " +
                                          std::to_string(support::kMinSecretChars) +
                                          " characters; it is not used");
    }
    return std::nullopt;
}

void SecretStore::remember(const std::optional<std::string>& value) {
    // Every value seen stays masked: it may still stand in text made while it was in use.
    if (value && hooks_.mask != nullptr) {
        hooks_.mask->add(*value);
    }
}

void SecretStore::read_api_key(std::function<void(std::optional<std::string>)> then) {
    if (memory_keyring_selected()) {  // never slow: read on the caller's thread
        then(load(kApiKeyAccount).value);
        return;
    }
    {
        std::lock_guard g(view_m_);
        // Queued before the flag is looked at, under the lock the loop also holds when it finds
        // the list empty, so no caller is left behind. If A's read is running when B and C come,
        // both only queue; once A is answered, the loop takes the two together and reads once for
        // them.
        api_key_.waiters.push_back(std::move(then));
        if (api_key_.reading) {
            return;
        }
        api_key_.reading = true;
    }
    support::spawn([this] { read_api_key_for_waiters(); });
}

SecretStore::~SecretStore() {
    std::unique_lock g(view_m_);
    // Both loops use this object, and both signal the same condition, so the wait must test both
    // flags: the end of one may come while the other still runs.
    pool_idle_.wait(g, [&] { return !api_key_.reading && !saving_; });
}

void SecretStore::read_api_key_for_waiters() {
    while (true) {
        std::vector<std::function<void(std::optional<std::string>)>> waiters;
        {
            std::lock_guard g(view_m_);
            waiters.swap(api_key_.waiters);
            if (waiters.empty()) {
                api_key_.reading = false;
                pool_idle_.notify_all();  // under the lock: the store may go once it is free
                return;
            }
        }
        // A store that fails, or throws, has no key for these callers.
        std::optional<std::string> key;
        (void)support::run_guarded(kLogTarget, "reading the API key",
                                   [&] { key = load(kApiKeyAccount).value; });
        // Each callback has a guard of its own, so that one that throws does not keep the rest
        // from their answer.
        for (auto& then : waiters) {
            (void)support::run_guarded(kLogTarget, "using the API key", [&] { then(key); });
        }
    }
}

void SecretStore::prime() {
    support::spawn([this] {
        // The callback has nothing to do, as load has already masked the key; the next call masks
        // the token and also fills the presence cache.
        read_api_key([](const std::optional<std::string>&) {});
        (void)device_token_configured();
    });
}

void SecretStore::save_in_turn(std::function<void()> save) {
    {
        std::lock_guard g(view_m_);
        saves_.push_back(std::move(save));
        if (saving_) {
            return;
        }
        saving_ = true;
    }
    support::spawn([this] { run_saves(); });
}

void SecretStore::run_saves() {
    while (true) {
        std::function<void()> save;
        {
            std::lock_guard g(view_m_);
            if (saves_.empty()) {
                saving_ = false;
                pool_idle_.notify_all();
                return;
            }
            save = std::move(saves_.front());
            saves_.pop_front();
        }
        // Run without the lock, so that more saves can queue meanwhile. An exception from here
        // would end the loop with saving_ still true and no later save would start, which is why
        // the queued jobs guard both the save and its answer.
        save();
    }
}

namespace {

// The save's status; a save that threw (already logged) fails with that text.
support::Status guarded_save(const char* what, const std::function<support::Status()>& save) {
    support::Status st;
    // st starts out as a success, so the text of an exception has to be returned in its place.
    if (auto thrown = support::guarded(kLogTarget, what, [&] { st = save(); })) {
        return support::err(*thrown);
    }
    return st;
}

}  // namespace

void SecretStore::save_api_key_async(std::string key, std::function<void(support::Status)> done) {
    save_in_turn([this, key = std::move(key), done = std::move(done)] {
        auto st = guarded_save("saving the API key", [&] { return save_api_key(key); });
        (void)support::run_guarded(kLogTarget, "answering the API key's save", [&] { done(st); });
    });
}

void SecretStore::save_device_token_async(std::string token,
                                          std::function<void(support::Status)> done) {
    save_in_turn([this, token = std::move(token), done = std::move(done)] {
        auto st = guarded_save("saving the device token", [&] { return save_device_token(token); });
        (void)support::run_guarded(kLogTarget, "answering the device token's save",
                                   [&] { done(st); });
    });
}

void SecretStore::set_os_store(std::function<std::unique_ptr<platform::CredentialStore>()> open) {
    std::lock_guard g(open_m_);
    hooks_.open_os_store = std::move(open);
}

std::unique_ptr<platform::CredentialStore> SecretStore::open_os_store() {
    std::function<std::unique_ptr<platform::CredentialStore>()> open;
    {
        std::lock_guard g(open_m_);
        // Only the copy is made under open_m_; opening may be slow and must not block
        // set_os_store.
        open = hooks_.open_os_store;
    }
    return open ? open() : nullptr;
}

SecretStore::Read SecretStore::read_store(const std::string& account) {
    if (memory_keyring_selected()) {
        return {memory_.get(account), false};
    }
    auto os = open_os_store();
    if (!os) {
        // No store counts as a failure, not as an absent value, so the token's presence stays
        // unknown and is asked for again.
        return {std::nullopt, true};
    }
    auto value = os->read(hooks_.service, account);
    if (!value.ok()) {
        // An account that holds nothing is no failure of the store.
        return {std::nullopt, value.error_code() != ENOENT};
    }
    // An empty entry is the same as none, as in the memory keyring.
    if (value->empty()) {
        return {std::nullopt, false};
    }
    return {std::move(value).value(), false};
}

support::Status SecretStore::store(const std::string& account, const std::string& value) {
    support::Status st;
    if (memory_keyring_selected()) {
        st = memory_.set(account, value);
    } else if (auto os = open_os_store()) {
        st = os->write(hooks_.service, account, value);
    } else {
        st = support::err("Couldn't access platform secure storage: no credential store");
    }
    if (!st.ok()) {
        support::log_warn(kLogTarget, std::string("The ") +
                                          (account == kApiKeyAccount ? "API key" : "device token") +
                                          " was not saved: " + st.error());
    }
    return st;
}

std::optional<std::string> SecretStore::load_api_key() {
    return load(kApiKeyAccount).value;
}

// Refused on saving because valid would drop the value at the next load: the save would seem to
// work and the secret would never be found.
support::Status SecretStore::refuse_short(const std::string& account, const std::string& value) {
    if (too_short(value)) {
        return support::err(std::string(secret_title(account)) + " must be at least " +
                            std::to_string(support::kMinSecretChars) + " characters long");
    }
    return {};
}

support::Status SecretStore::save_api_key(const std::string& key) {
    std::string trimmed = support::trim(key);
    if (trimmed.empty()) {
        return support::err("API key cannot be empty");
    }
    QWISP_TRY(refuse_short(kApiKeyAccount, trimmed));
    QWISP_TRY(store(kApiKeyAccount, trimmed));
    remember(trimmed);
    return {};
}

SecretStore::Read SecretStore::load_token() {
    // A token from the environment goes before either store. If it is too short the answer is
    // none, with no fall back to a stored token.
    if (auto forced = platform::env_text("DRAVEX_QWISP_TEST_DEVICE_TOKEN")) {
        forced = valid(kDeviceTokenAccount, std::move(forced));
        remember(forced);
        return {forced, false};
    }
    return load(kDeviceTokenAccount);
}

std::optional<std::string> SecretStore::load_device_token() {
    return load_token().value;
}

support::Status SecretStore::save_device_token(const std::string& token) {
    std::string trimmed = support::trim(token);
    if (trimmed.empty()) {
        return support::err("Device token cannot be empty");
    }
    QWISP_TRY(refuse_short(kDeviceTokenAccount, trimmed));
    // Each step returns early on failure, so a refused write leaves the cache, the preferences and
    // the uploader untouched. If only the preferences fail, the token is already stored and the
    // same save can be repeated.
    QWISP_TRY(store(kDeviceTokenAccount, trimmed));
    remember(trimmed);
    if (auto cache = token_cache_.lock()) {
        **cache = TokenPresence::Present;
    }
    QWISP_TRY(internal::update_preferences([](AppPreferences& p) { p.upload_enabled = true; }));
    // Called without a check, so Hooks must always carry this function, while open_os_store and
    // mask may be left empty.
    hooks_.wake_uploader();
    return {};
}

bool SecretStore::device_token_configured() {
    if (auto cache = token_cache_.lock(); cache && **cache != TokenPresence::Unknown) {
        return **cache == TokenPresence::Present;
    }
    // The store is asked without the lock held: it may be slow. A failed read is not
    // remembered, so that the next use asks again.
    Read read = load_token();
    const bool present = read.value.has_value();
    // After a read that found nothing, Absent answers later calls without opening the store, until
    // save_device_token sets Present.
    if (auto cache = token_cache_.lock(); cache && !read.failed) {
        **cache = present ? TokenPresence::Present : TokenPresence::Absent;
    }
    return present;
}

// Built at first use and destroyed at exit, where its destructor waits for reads and saves still
// running.
SecretStore& secret_store() {
    static SecretStore store;
    return store;
}

void set_uploader_wake(std::function<void()> wake) {
    const std::lock_guard<std::mutex> lock(uploader_wake_mutex());
    // A wake copied just before may still run after this returns, so whatever the old function
    // uses must outlive that call.
    uploader_wake() = std::move(wake);
}

std::optional<std::string> load_api_key() {
    return secret_store().load_api_key();
}
support::Status save_api_key(const std::string& key) {
    return secret_store().save_api_key(key);
}
std::optional<std::string> load_device_token() {
    return secret_store().load_device_token();
}
support::Status save_device_token(const std::string& token) {
    return secret_store().save_device_token(token);
}
bool device_token_configured() {
    return secret_store().device_token_configured();
}
// Goes straight to the map, whatever keyring is selected, with no length check and no masking.
std::optional<std::string> memory_keyring_get(const std::string& account) {
    return secret_store().memory_keyring().get(account);
}
support::Status memory_keyring_set(const std::string& account, const std::string& value) {
    return secret_store().memory_keyring().set(account, value);
}

}  // namespace settings
