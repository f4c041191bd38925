// The real credential manager calls; the logic around them is in credential_manager.cpp.
// clang-format off
// <windows.h> first: <wincred.h> uses its types without including it.
#include <windows.h>
#include <wincred.h>
// clang-format on

#include "platform/credential_manager.h"

namespace platform {

namespace {

// Relies on wchar_t being 16 bits wide on Windows. Const is cast away because the credential
// structure takes mutable pointers; the result is valid while s lives unchanged.
LPWSTR wide(const std::u16string& s) {
    return reinterpret_cast<LPWSTR>(const_cast<char16_t*>(s.c_str()));
}

class SystemApi : public wincred::Api {
  public:
    uint32_t read(const std::u16string& target_name, uint32_t type,
                  std::vector<uint8_t>& blob) override {
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(wide(target_name), type, 0, &cred)) {
            // Fetched at once, before another system call can overwrite it.
            return GetLastError();
        }
        // The size is in bytes, and the copy must be made before CredFree releases the buffer.
        blob.assign(cred->CredentialBlob, cred->CredentialBlob + cred->CredentialBlobSize);
        CredFree(cred);
        return 0;
    }

    uint32_t write(const wincred::Credential& c) override {
        // The structure borrows pointers into c, which outlives the call, so nothing here is
        // freed.
        CREDENTIALW cred{};
        cred.Flags = c.flags;
        cred.Type = c.type;
        cred.TargetName = wide(c.target_name);
        cred.Comment = wide(c.comment);
        cred.CredentialBlobSize = static_cast<DWORD>(c.blob.size());
        cred.CredentialBlob = const_cast<LPBYTE>(c.blob.data());
        cred.Persist = c.persist;
        cred.AttributeCount = 0;
        cred.Attributes = nullptr;
        cred.TargetAlias = wide(c.target_alias);
        cred.UserName = wide(c.user_name);
        if (!CredWriteW(&cred, 0)) {
            return GetLastError();
        }
        return 0;
    }
};

}  // namespace

// The store takes ownership of the Api object.
std::unique_ptr<CredentialStore> open_os_credential_store() {
    return std::make_unique<wincred::WinCredStore>(std::make_unique<SystemApi>());
}

}  // namespace platform
