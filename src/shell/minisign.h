#pragma once
// Verification of minisign signatures (Ed25519; plain or BLAKE2b-prehashed), as the self-updater
// needs it: the key id must match, and both the signature and the global signature over the
// trusted comment must verify.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace shell::minisign {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// Accepts the public-key file (its comment line is ignored), its bare key line, or either of them
// base64-encoded, with or without padding.
support::Result<PublicKey> parse_public_key(std::string_view text);

// signature is the signature file, as text or base64-encoded (padding either way).
support::Status verify(const PublicKey& key, std::string_view signature, std::string_view data);

// Lenient base64 (standard alphabet): padding optional, surrounding white space ignored.
support::Result<std::string> base64_decode(std::string_view text);

}  // namespace shell::minisign
