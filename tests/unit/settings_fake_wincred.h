/*
 * Keeps credentials in a map keyed by target name and serves them through the Api interface that
 * WinCredStore calls. The state sits in a shared FakeCredentials: stores made by fake_win_store
 * over the same pointer see the same entries, counters and forced errors, and the test can change
 * them between calls.
 */
#pragma once
// An in-test Windows credential manager: the real back end's logic runs on top of it.
#include <map>
#include <memory>

#include "platform/credential_manager.h"

namespace settings_test {

struct FakeCredentials {
    std::map<std::u16string, platform::wincred::Credential> entries;
    uint32_t fail_reads = 0;  // system error code to return, 0 for none
    uint32_t fail_writes = 0;
    // Both counters include calls that end in a forced error, but not values the store refuses
    // before it calls the Api.
    int reads = 0;
    int writes = 0;
};

class FakeWinApi : public platform::wincred::Api {
  public:
    explicit FakeWinApi(std::shared_ptr<FakeCredentials> s) : s_(std::move(s)) {}
    uint32_t read(const std::u16string& target, uint32_t type,
                  std::vector<uint8_t>& blob) override {
        ++s_->reads;
        if (s_->fail_reads != 0) {
            return s_->fail_reads;
        }
        auto it = s_->entries.find(target);
        // The map key is the target alone, so the type is compared here; an entry of another type
        // reads as absent.
        if (it == s_->entries.end() || it->second.type != type) {
            return platform::wincred::kErrorNotFound;
        }
        blob = it->second.blob;
        return 0;
    }
    uint32_t write(const platform::wincred::Credential& c) override {
        ++s_->writes;
        if (s_->fail_writes != 0) {
            return s_->fail_writes;
        }
        s_->entries[c.target_name] = c;
        return 0;
    }

  private:
    std::shared_ptr<FakeCredentials> s_;
};

inline std::unique_ptr<platform::CredentialStore> fake_win_store(
    std::shared_ptr<FakeCredentials> s) {
    return std::make_unique<platform::wincred::WinCredStore>(std::make_unique<FakeWinApi>(s));
}

}  // namespace settings_test
