/*
 * Stores and fetches text secrets as generic credentials whose blob holds UTF-16LE. Reading builds
 * the target name, asks the Api for the bytes and decodes them to UTF-8; writing encodes the
 * value, checks its size, fills a Credential and hands it over. Both turn a nonzero system code
 * into a message through error_text, and the byte order used for writing has to match what
 * decode_blob expects.
 */
#include "platform/credential_manager.h"

#include <cerrno>

#include "qwisp_version.h"
#include "support/text.h"
#include "support/utf16.h"

namespace platform::wincred {

std::u16string target_name(std::string_view service, std::string_view account) {
    return support::to_utf16(std::string(account) + "." + std::string(service));
}

// An empty blob decodes to an empty string, not to none.
std::optional<std::string> decode_blob(const std::vector<uint8_t>& blob) {
    if (blob.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 0; i < blob.size(); i += 2) {
        char32_t unit = blob[i] | (blob[i + 1] << 8);
        // A low half met here has no high half before it, since a proper pair is consumed together
        // below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Both bytes of the second unit must exist before they are read.
            if (i + 3 >= blob.size()) {
                return std::nullopt;
            }
            char32_t low = blob[i + 2] | (blob[i + 3] << 8);
            if (low < 0xDC00 || low > 0xDFFF) {
                return std::nullopt;
            }
            // Bytes 3D D8 00 DE are the units D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            // Skips the second unit of the pair; the loop's own step skips the first.
            i += 2;
        }
        support::append_utf8(out, unit);
    }
    return out;
}

std::string error_text(uint32_t code) {
    std::string reason;
    switch (code) {
        case 87:
            reason = "Windows ERROR_INVALID_PARAMETER";
            break;
        case 1004:
            reason = "Windows ERROR_INVALID_FLAGS";
            break;
        case kErrorNotFound:
            reason = "Windows ERROR_NOT_FOUND";
            break;
        case kErrorNoLogonSession:
            reason = "Windows ERROR_NO_SUCH_LOGON_SESSION";
            break;
        case 2202:
            reason = "Windows ERROR_BAD_USERNAME";
            break;
        default:
            reason = "Windows error code " + std::to_string(code);
    }
    if (code == kErrorNotFound) {
        return "No matching entry found in secure storage";
    }
    if (code == kErrorNoLogonSession) {
        return "Couldn't access platform secure storage: " + reason;
    }
    return "Platform secure storage failure: " + reason;
}

support::Result<std::string> WinCredStore::read(const std::string& service,
                                                const std::string& account) {
    std::vector<uint8_t> blob;
    // ENOENT lets callers tell a missing entry from a store that failed.
    if (uint32_t code = api_->read(target_name(service, account), kTypeGeneric, blob)) {
        return support::err(error_text(code), code == kErrorNotFound ? ENOENT : 0);
    }
    auto value = decode_blob(blob);
    if (!value) {
        return support::err("Platform secure storage failure: the stored value is not UTF-16");
    }
    return *value;
}

support::Status WinCredStore::write(const std::string& service, const std::string& account,
                                    const std::string& value) {
    std::u16string units = support::to_utf16(value);
    // Compared in bytes, two per unit, before the system is asked to store anything.
    if (units.size() * 2 > kMaxBlobBytes) {
        return support::err(
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    }
    Credential c;
    c.target_name = target_name(service, account);
    c.user_name = support::to_utf16(account);
    c.comment = support::to_utf16(std::string("Dravex.qwisp ") + support::kAppVersion);
    // Low byte first: 0x20AC is stored as AC 20.
    for (char16_t u : units) {
        c.blob.push_back(static_cast<uint8_t>(u & 0xFF));
        c.blob.push_back(static_cast<uint8_t>(u >> 8));
    }
    if (uint32_t code = api_->write(c)) {
        return support::err(error_text(code));
    }
    return {};
}

}  // namespace platform::wincred
