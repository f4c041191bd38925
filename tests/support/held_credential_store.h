#pragma once
// A credential store whose reads (and, when asked, writes) wait until the test lets them go, as a
// keyring waiting for the user to unlock it, or to make a new keyring, does.
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace testsupport {

class HeldCredentialStore {
  public:
    // What the program opens for each access; all of them share this store.
    std::unique_ptr<platform::CredentialStore> open() { return std::make_unique<Handle>(this); }

    void release() {
        std::lock_guard g(m_);
        held_ = false;
        cv_.notify_all();
    }
    int reads_started() const {
        std::lock_guard g(m_);
        return reads_;
    }
    void hold_writes() {
        std::lock_guard g(m_);
        hold_writes_ = true;
    }
    int writes_started() const {
        std::lock_guard g(m_);
        return writes_;
    }
    std::optional<std::string> value(const std::string& account) const {
        std::lock_guard g(m_);
        auto it = values_.find(account);
        return it != values_.end() ? std::optional<std::string>(it->second) : std::nullopt;
    }
    void set(const std::string& account, const std::string& value) {
        std::lock_guard g(m_);
        values_[account] = value;
    }
    void erase(const std::string& account) {
        std::lock_guard g(m_);
        values_.erase(account);
    }

  private:
    class Handle : public platform::CredentialStore {
      public:
        explicit Handle(HeldCredentialStore* s) : s_(s) {}
        support::Result<std::string> read(const std::string&, const std::string& account) override {
            // The answer is what was stored when the read began.
            std::unique_lock g(s_->m_);
            ++s_->reads_;
            auto it = s_->values_.find(account);
            std::optional<std::string> value;
            if (it != s_->values_.end()) {
                value = it->second;
            }
            s_->cv_.wait(g, [this] { return !s_->held_; });
            if (!value) {
                return support::err("No matching entry found in secure storage", ENOENT);
            }
            return *value;
        }
        support::Status write(const std::string&, const std::string& account,
                              const std::string& value) override {
            std::unique_lock g(s_->m_);
            ++s_->writes_;
            s_->cv_.wait(g, [this] { return !s_->hold_writes_ || !s_->held_; });
            s_->values_[account] = value;
            return {};
        }

      private:
        HeldCredentialStore* s_;
    };

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool held_ = true;
    bool hold_writes_ = false;
    int reads_ = 0;
    int writes_ = 0;
    std::map<std::string, std::string> values_;
};

}  // namespace testsupport
