#pragma once
// The two secrets (the xAI API key and the log-upload device token) with the state that goes with
// them: the in-memory test keyring, the remembered presence of the device token, and every value
// read or saved, which keeps them out of every line written.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"
#include "support/secret_mask.h"

namespace settings {

// MEMORY_KEYRING: serves instead of the OS store when DRAVEX_QWISP_TEST_KEYRING is "memory".
class MemoryKeyring {
  public:
    std::optional<std::string> get(const std::string& account);  // none when unset or empty
    support::Status set(const std::string& account, const std::string& value);
    void poison() { map_.poison(); }

  private:
    support::PoisonableMutex<std::map<std::string, std::string>> map_;
};

// The program holds one (secret_store()); tests construct their own with fake hooks.
class SecretStore {
  public:
    struct Hooks {
        std::string service = "dravex-qwisp";
        std::function<std::unique_ptr<platform::CredentialStore>()> open_os_store;
        std::function<void()> wake_uploader;
        support::SecretMask* mask = nullptr;  // told every value read or saved
    };
    SecretStore();  // the real OS store, the wake set by set_uploader_wake, and the mask
    explicit SecretStore(Hooks hooks) : hooks_(std::move(hooks)) {}
    // Waits for a key read or a save under way on the pool: they still use this store after
    // their callers have their answer.
    ~SecretStore();

    std::optional<std::string> load_api_key();
    support::Status save_api_key(const std::string& key);
    std::optional<std::string> load_device_token();
    support::Status save_device_token(const std::string& token);
    bool device_token_configured();

    // Reads the API key afresh for a caller that must not wait on the store, and hands it to then
    // on the run time's pool (at once on the caller's thread from the memory keyring). Callers that
    // come while a read is under way share the next one, which begins after they came: a store that
    // hangs holds one thread, never one per caller.
    void read_api_key(std::function<void(std::optional<std::string>)> then);
    // Reads both secrets on the run time's pool, so that they are masked before they are needed.
    void prime();
    // Save on the run time's pool, one save at a time in the order asked, and hand the status to
    // done there: a store that waits on the user (a keyring's dialog) holds no caller. A store
    // that refuses is logged.
    void save_api_key_async(std::string key, std::function<void(support::Status)> done);
    void save_device_token_async(std::string token, std::function<void(support::Status)> done);
    // Replaces how the OS store is opened: tests put a store of their own in the program's.
    void set_os_store(std::function<std::unique_ptr<platform::CredentialStore>()> open);

    MemoryKeyring& memory_keyring() { return memory_; }
    // Clears the uploader's back-off and wakes it.
    void wake_uploader() { hooks_.wake_uploader(); }
    void poison_token_cache() { token_cache_.poison(); }

  private:
    enum class TokenPresence { Unknown, Absent, Present };
    // One read of the store: the value (none when absent or unusable), and whether the store
    // failed to answer, which nothing remembers.
    struct Read {
        std::optional<std::string> value;
        bool failed = false;
    };
    struct KeyReads {
        bool reading = false;
        std::vector<std::function<void(std::optional<std::string>)>> waiters;
    };
    Read load(const std::string& account);
    Read load_token();
    support::Status store(const std::string& account, const std::string& value);
    Read read_store(const std::string& account);
    // A value too short to be a secret is none, with one warning per account.
    std::optional<std::string> valid(const std::string& account, std::optional<std::string> value);
    static support::Status refuse_short(const std::string& account, const std::string& value);
    void remember(const std::optional<std::string>& value);
    void read_api_key_for_waiters();
    std::unique_ptr<platform::CredentialStore> open_os_store();
    void save_in_turn(std::function<void()> save);
    void run_saves();

    Hooks hooks_;
    MemoryKeyring memory_;
    support::PoisonableMutex<TokenPresence> token_cache_;  // DEVICE_TOKEN_CACHE
    std::mutex view_m_;
    std::condition_variable pool_idle_;  // api_key_.reading or saving_ has turned false
    KeyReads api_key_;
    bool saving_ = false;                      // guarded by view_m_
    std::deque<std::function<void()>> saves_;  // guarded by view_m_
    std::mutex open_m_;                        // guards hooks_.open_os_store
    std::set<std::string> short_warned_;       // guarded by view_m_
};

SecretStore& secret_store();

// What SecretStore() runs to clear the uploader's back-off and wake it; empty runs nothing. The
// uploader sits above settings, so the program's wiring sets it.
void set_uploader_wake(std::function<void()> wake);

}  // namespace settings
