/*
 * Checks Ed25519 signatures in the minisign layout against a public key, with libsodium doing the
 * decoding and the cryptography. Keys and signature files come in as plain text or wrapped in one
 * more layer of base64; both are first reduced to lines, and the lines that matter are decoded to
 * binary records. The fixed offsets into those records rely on the exact size checks made just
 * before. verify compares the key id, then tests two signatures, and succeeds only when both hold.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace shell::minisign {
namespace {

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Empty lines inside the text are kept, so that verify can address lines by index, while a final
// newline adds none: "a\n\nb\n" gives "a", "" and "b". The views point into s, which must outlive
// them.
std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        out.push_back(line);
        if (nl == std::string_view::npos) {
            break;
        }
        s.remove_prefix(nl + 1);
    }
    return out;
}

// sodium_init gives 1 when the library was already set up, hence the test for >= 0. verify doesn't
// call this itself: it reaches the cryptography only after base64_decode has succeeded.
bool init_sodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// The text itself when it looks like a minisign file, else its base64 decoding.
support::Result<std::string> unwrap(std::string_view text) {
    text = trim_ws(text);
    if (text.rfind("untrusted comment:", 0) == 0) {
        return std::string(text);
    }
    return base64_decode(text);
}

}  // namespace

support::Result<std::string> base64_decode(std::string_view text) {
    if (!init_sodium()) {
        return support::err("crypto library unavailable");
    }
    text = trim_ws(text);
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // Four characters carry three bytes, so 43 characters make 32 bytes in a buffer of 35; len
    // then cuts it to the real size.
    std::string out(text.size() * 3 / 4 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder stops at the first foreign character and still reports
    // success, so end must be compared with the end of the text to refuse trailing rubbish.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size()) {
        return support::err("invalid base64");
    }
    out.resize(len);
    return out;
}

support::Result<PublicKey> parse_public_key(std::string_view text) {
    std::string file;
    text = trim_ws(text);
    // A bare key line begins with the bytes "Ed", whose first twelve bits, 010001 010110, encode
    // as "RW". Text with neither start is taken as wrapped in base64.
    if (text.rfind("untrusted comment:", 0) == 0 || text.rfind("RW", 0) == 0) {
        file = std::string(text);
    } else {
        auto decoded = base64_decode(text);
        if (!decoded) {
            return support::err("invalid public key");
        }
        file = std::move(decoded).value();
    }
    std::string_view key_line;
    for (auto line : lines_of(file)) {
        line = trim_ws(line);
        if (!line.empty() && line.rfind("untrusted comment:", 0) != 0) {
            key_line = line;
            break;
        }
    }
    auto raw = base64_decode(key_line);
    // The record is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. Text without a key
    // line leaves key_line empty and fails here on size.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
        return support::err("invalid public key");
    }
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

support::Status verify(const PublicKey& key, std::string_view signature, std::string_view data) {
    auto file = unwrap(signature);
    if (!file) {
        return support::err("invalid signature");
    }
    // These are views into file, which has to stay alive and unchanged until the end.
    const auto lines = lines_of(*file);
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
        lines[2].rfind("trusted comment: ", 0) != 0) {
        return support::err("invalid signature");
    }
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
    // 64 bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) {
        return support::err("invalid signature");
    }
    // Only the case of the second letter differs: "ED" signs a 64-byte BLAKE2b hash of the data,
    // "Ed" the data itself.
    const bool prehashed = sig->compare(0, 2, "ED") == 0;
    if (!prehashed && sig->compare(0, 2, "Ed") != 0) {
        return support::err("unsupported signature algorithm");
    }
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
        return support::err("the signature was made with another key");
    }
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    std::string message(data);
    if (prehashed) {
        unsigned char h[crypto_generichash_BYTES_MAX];
        crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        message.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    if (crypto_sign_verify_detached(sig_bytes,
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.key.data()) != 0) {
        return support::err("signature verification failed");
    }
    // The global signature covers the signature and the trusted comment.
    std::string signed_comment(sig->data() + 10, 64);
    // The prefix isn't part of the signed bytes, and lines_of has already removed the line end;
    // either one left in would make a good signature fail.
    signed_comment += lines[2].substr(std::strlen("trusted comment: "));
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return support::err("trusted comment verification failed");
    }
    return {};
}

}  // namespace shell::minisign
