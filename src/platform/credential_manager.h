#pragma once
// The Windows credential manager back end. Everything but the two system calls lives here, so that
// the addressing, the value form, the size limit and the error texts are built and tested on every
// platform; credential_store_win.cpp supplies the real CredReadW/CredWriteW.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.h"

namespace platform::wincred {

inline constexpr uint32_t kTypeGeneric = 1;             // CRED_TYPE_GENERIC
inline constexpr uint32_t kPersistEnterprise = 3;       // CRED_PERSIST_ENTERPRISE
inline constexpr size_t kMaxBlobBytes = 2560;           // CRED_MAX_CREDENTIAL_BLOB_SIZE
inline constexpr uint32_t kErrorNotFound = 1168;        // ERROR_NOT_FOUND
inline constexpr uint32_t kErrorNoLogonSession = 1312;  // ERROR_NO_SUCH_LOGON_SESSION

// One generic credential, field for field as CredWriteW takes it.
struct Credential {
    std::u16string target_name;
    uint32_t type = kTypeGeneric;
    uint32_t flags = 0;
    std::u16string user_name;
    uint32_t persist = kPersistEnterprise;
    std::u16string target_alias;
    std::u16string comment;
    std::vector<uint8_t> blob;
};

// The two system calls. Each returns 0 on success, else the system error code.
class Api {
  public:
    virtual ~Api() = default;
    virtual uint32_t read(const std::u16string& target_name, uint32_t type,
                          std::vector<uint8_t>& blob) = 0;
    virtual uint32_t write(const Credential& credential) = 0;
};

// "account.service", the name earlier installations stored their credentials under.
std::u16string target_name(std::string_view service, std::string_view account);
// UTF-16LE code units without terminator; none for an odd length or unpaired surrogates.
std::optional<std::string> decode_blob(const std::vector<uint8_t>& blob);
std::string error_text(uint32_t code);

class WinCredStore : public CredentialStore {
  public:
    explicit WinCredStore(std::unique_ptr<Api> api) : api_(std::move(api)) {}
    support::Result<std::string> read(const std::string& service,
                                      const std::string& account) override;
    support::Status write(const std::string& service, const std::string& account,
                          const std::string& value) override;

  private:
    std::unique_ptr<Api> api_;
};

}  // namespace platform::wincred
