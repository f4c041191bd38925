#pragma once
// The user's OS credential store: one text secret per service and account.
#include <memory>
#include <string>

#include "support/result.h"

namespace platform {

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The stored value, or the store's failure text ("not found" is a failure too, with the code
    // ENOENT).
    virtual support::Result<std::string> read(const std::string& service,
                                              const std::string& account) = 0;
    // Replaces the value, or returns the store's failure text.
    virtual support::Status write(const std::string& service, const std::string& account,
                                  const std::string& value) = 0;
};

// libsecret on Linux, the Windows credential manager on Windows. Never a plain-text file.
std::unique_ptr<CredentialStore> open_os_credential_store();

}  // namespace platform
