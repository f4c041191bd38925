#include <gtest/gtest.h>

#include <string>

#include "event_log/redact.h"
#include "support/secret_mask.h"

using log_upload::redact_secrets;
using log_upload::redacted_excerpt;
using log_upload::truncate_utf8;

TEST(LogUploadRedact, RuleTable) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"", ""},
        {"nothing to hide here", "nothing to hide here"},
        {"key XAI-AbC_12-z end", "key [REDACTED] end"},
        {"sk-abc_1-2", "[REDACTED]"},
        {"SK-ABC123", "SK-ABC123"},
        {"xai-", "xai-"},
        {"xai- next", "xai- next"},
        {"sk-.", "sk-."},
        {"task-force", "ta[REDACTED]"},
        {"bearer\tabc123, more words", "Bearer [REDACTED] more words"},
        {"nobearer tok rest", "noBearer [REDACTED] rest"},
        {"BEARER tok", "Bearer [REDACTED]"},
        {"Authorization: Bearer xai-abc", "Authorization: Bearer [REDACTED]"},
        // Unicode white space on both sides of the token; U+180E is not white space.
        {"Bearer\xC2\xA0tok x", "Bearer [REDACTED] x"},
        {"Bearer\xC2\x85tok\xE3\x80\x80rest", "Bearer [REDACTED]\xE3\x80\x80rest"},
        {"Bearer tok\xE1\xA0\x8Erest", "Bearer [REDACTED]"},
        // Simple case folding: the Kelvin sign folds to k.
        {"xai-\xE2\x84\xAA", "[REDACTED]"},
        {"C:\\Users\\Kid Laptop\\AppData\\x", "[REDACTED_PATH]\\AppData\\x"},
        {"c:\\users\\kid", "[REDACTED_PATH]"},
        {"C:\\Users\\kid: file not found\nnext line", "[REDACTED_PATH]"},
        {"C:/Users/kid/x", "C:[REDACTED_PATH]/x"},
        {"C:\\\\Users\\\\kid", "C:\\\\Users\\\\kid"},
        {"/Users/kid/Library", "[REDACTED_PATH]/Library"},
        {"/users/kid", "/users/kid"},
        {"/home/pi/x y", "[REDACTED_PATH]/x y"},
        {"/home/", "/home/"},
        // Invalid UTF-8 around a key does not stop redaction.
        {"\xFF key xai-abc \xFE", "\xFF key [REDACTED] \xFE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_secrets(c.in), c.want) << c.in;
    }
}

// A stored key that the key pattern only partly takes (it stops at "+") goes whole: the stored
// values are masked before the patterns can hide the value's front from the mask.
TEST(LogUploadRedact, StoredValuesGoWholeBeforeThePatternsRun) {
    const std::string key = "xai-RT4stored+Key/5678=abcdEF";
    support::secret_mask().forget_all();
    ASSERT_TRUE(support::secret_mask().add(key));
    EXPECT_EQ(redact_secrets("reply: " + key + " (" + key + ")"), "reply: [REDACTED] ([REDACTED])");
    EXPECT_EQ(redact_secrets("Bearer " + key + " x"), "Bearer [REDACTED] x");
    EXPECT_EQ(redacted_excerpt(" key=XAI-RT4STORED+KEY/5678=ABCDEF\n"), "key=[REDACTED]");
    support::secret_mask().forget_all();
    EXPECT_EQ(redact_secrets("reply: " + key), "reply: [REDACTED]+Key/5678=abcdEF")
        << "the pattern alone, once the mask no longer knows the value";
}

TEST(LogUploadRedact, LongInputIsRedactedWhole) {
    std::string text(300000, 'a');
    text += " Bearer " + std::string(200000, 't') + " tail /home/kid";
    EXPECT_EQ(redact_secrets(text),
              std::string(300000, 'a') + " Bearer [REDACTED] tail [REDACTED_PATH]");
}

TEST(LogUploadRedact, ExcerptTrimsRedactsAndCutsAfterRedaction) {
    EXPECT_EQ(redacted_excerpt(" \n\t\xE3\x80\x80 "), std::nullopt);
    EXPECT_EQ(redacted_excerpt("\n  run(xai-k1)  \n"), "run([REDACTED])");

    std::string exact(20480, 'a');
    EXPECT_EQ(redacted_excerpt(exact), exact);

    auto cut = redacted_excerpt(exact + "a");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 20480u);
    EXPECT_EQ(cut->substr(20466), "\xE2\x80\xA6[truncated]");

    // Redaction lengthens the text past the limit: "bearer x" grows by 10 bytes.
    std::string grows = std::string(20470, 'a') + " bearer x";
    auto grown = redacted_excerpt(grows);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->size(), 20480u);
}

TEST(LogUploadRedact, TruncateNeverEndsInsideACharacter) {
    EXPECT_EQ(truncate_utf8("short", 20), "short");
    EXPECT_EQ(truncate_utf8(std::string(20, 'x'), 20), std::string(20, 'x'));
    EXPECT_EQ(truncate_utf8(std::string(21, 'x'), 20), "xxxxxx\xE2\x80\xA6[truncated]");

    // A three-byte character that begins at 20,465 and ends after 20,466 is dropped whole.
    std::string text = std::string(20465, 'a') + "\xE2\x82\xAC" + std::string(100, 'b');
    std::string out = truncate_utf8(text, 20480);
    EXPECT_EQ(out, std::string(20465, 'a') + "\xE2\x80\xA6[truncated]");

    std::string three_byte;
    for (int i = 0; i < 23334; ++i) {
        three_byte += "\xE2\x82\xAC";
    }
    out = truncate_utf8(three_byte, 65536);
    EXPECT_LE(out.size(), 65536u);
    EXPECT_EQ((out.size() - 14) % 3, 0u);
}
