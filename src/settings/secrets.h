#pragma once
// The two secrets (the xAI API key and the log-upload device token) with the state that goes with
// them: the in-memory test keyring and the remembered presence of the device token.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/credential_store.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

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
    };
    SecretStore();  // the real OS store and uploader
    explicit SecretStore(Hooks hooks) : hooks_(std::move(hooks)) {}

    std::optional<std::string> load_api_key();
    support::Status save_api_key(const std::string& key);
    std::optional<std::string> load_device_token();
    support::Status save_device_token(const std::string& token);
    bool device_token_configured();

    MemoryKeyring& memory_keyring() { return memory_; }
    // Clears the uploader's back-off and wakes it.
    void wake_uploader() { hooks_.wake_uploader(); }
    void poison_token_cache() { token_cache_.poison(); }

  private:
    enum class TokenPresence { Unknown, Absent, Present };
    std::optional<std::string> load(const std::string& account);
    support::Status store(const std::string& account, const std::string& value);

    Hooks hooks_;
    MemoryKeyring memory_;
    support::PoisonableMutex<TokenPresence> token_cache_;  // DEVICE_TOKEN_CACHE
};

SecretStore& secret_store();

}  // namespace settings
