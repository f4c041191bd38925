/*
 * Checks reading minisign public keys and verifying signatures, with fixture files for two keys.
 * Both keys and signatures may come as the plain file text or as that text in base64 once more,
 * which b64 produces with or without padding. A key is parsed first; verification then ties the
 * signature to that key, to the data and to the trusted comment, with a separate error text for
 * each.
 */
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "shell/minisign.h"

namespace {

std::string fixture(const std::string& name) {
    return platform::read_file(std::string(QWISP_SOURCE_DIR) + "/tests/fixtures/updater/" + name)
        .value();
}

// Encodes three bytes as four characters of six bits each: "hello" gives aGVs for "hel", then bG8
// for "lo", plus one = if padded. A single byte left over gives two characters and two =.
std::string b64(const std::string& s, bool pad) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        // Cast through uint8_t because char may be signed, and a byte above 127 would then set all
        // the higher bits as well.
        const unsigned v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    if (i + 1 == s.size()) {
        const unsigned v = uint8_t(s[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63]};
        out += pad ? "==" : "";
    } else if (i + 2 == s.size()) {
        const unsigned v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63]};
        out += pad ? "=" : "";
    }
    return out;
}

}  // namespace

TEST(Minisign, PublicKeyFormsAllGiveTheSameKey) {
    const std::string file = fixture("key_a.pub");
    const auto want = shell::minisign::parse_public_key(file);
    ASSERT_TRUE(want.ok()) << want.error();
    // Drops the comment line. Without a line break, npos + 1 is 0 and the whole file stays.
    const std::string key_line = file.substr(file.find('\n') + 1);
    for (const std::string& form : {b64(file, true), b64(file, false), key_line,
                                    "untrusted comment: anything else\n" + key_line}) {
        auto k = shell::minisign::parse_public_key(form);
        ASSERT_TRUE(k.ok()) << form;
        EXPECT_EQ(k->key, want->key);
        EXPECT_EQ(k->key_id, want->key_id);
    }
    // "hello" is good base64 but holds no key, and the last form is a key line cut off after 20
    // characters.
    for (const std::string& bad : {std::string(""), std::string("not base64 !"), b64("hello", true),
                                   key_line.substr(0, 20)}) {
        EXPECT_FALSE(shell::minisign::parse_public_key(bad).ok()) << bad;
    }
}

TEST(Minisign, VerifyTable) {
    const auto key_a = shell::minisign::parse_public_key(fixture("key_a.pub")).value();
    const auto key_b = shell::minisign::parse_public_key(fixture("key_b.pub")).value();
    const std::string data = fixture("installer.sh");
    const std::string sig_a = fixture("installer.sh.a.minisig");
    std::string tampered_comment = sig_a;
    // The length stays the same, so only the comment's content differs. replace throws if the text
    // is not found, so a changed fixture cannot leave the signature unaltered unnoticed.
    tampered_comment.replace(tampered_comment.find("qwisp test installer"), 5, "QWISP");
    struct Case {
        const char* what;
        const shell::minisign::PublicKey& key;
        std::string sig;
        std::string data;
        const char* error;  // null: verifies
    } cases[] = {
        {"prehashed", key_a, sig_a, data, nullptr},
        {"legacy", key_a, fixture("installer.sh.a-legacy.minisig"), data, nullptr},
        {"base64 padded", key_a, b64(sig_a, true), data, nullptr},
        {"base64 unpadded", key_a, b64(sig_a, false), data, nullptr},
        {"other key", key_a, fixture("installer.sh.b.minisig"), data,
         "the signature was made with another key"},
        {"other key's view", key_b, sig_a, data, "the signature was made with another key"},
        {"changed data", key_a, sig_a, data + " ", "signature verification failed"},
        {"changed trusted comment", key_a, tampered_comment, data,
         "trusted comment verification failed"},
        {"garbage", key_a, "untrusted comment: x\nAAAA\n", data, "invalid signature"},
    };
    for (const auto& c : cases) {
        auto st = shell::minisign::verify(c.key, c.sig, c.data);
        if (c.error == nullptr) {
            EXPECT_TRUE(st.ok()) << c.what << ": " << st.error();
        } else {
            // An unexpected success shows up as "ok" in the comparison.
            EXPECT_EQ(st.ok() ? std::string("ok") : st.error(), c.error) << c.what;
        }
    }
}
