#include <gtest/gtest.h>

#include <string>

#include "log_upload/body.h"
#include "support/secret_mask.h"

using nlohmann::json;

namespace {
std::optional<std::string> no_key() {
    return std::nullopt;
}
}  // namespace

TEST(LogUploadBody, BodyBytesSortedStampedAndRedacted) {
    std::vector<json> entries = {
        json::parse(
            R"({"ts":"t","id":"w1","device_id":"old","device_name":"Old PC","source":"desktop",)"
            R"("prompt":"Bearer abc","outcome":"submitted","success":null,"message":null})"),
        json::parse(
            R"({"app_version":"9.9","device_name":null,"deep":[{"k Bearer x":["bearer y z"]}]})"),
        json::parse(R"(["/home/kid/a",3])"),
        json::parse(R"("C:\\Users\\kid")"),
        json::parse("null"),
    };
    auto body = log_upload::build_batch_payload("dev-now", "Kid PC", "0.2.654", entries);
    EXPECT_EQ(
        log_upload::serialize_payload(body),
        R"({"app_version":"0.2.654","device_id":"dev-now","device_name":"Kid PC","entries":[)"
        R"({"app_version":"0.2.654","device_id":"old","device_name":"Old PC","id":"w1","message":null,)"
        R"("mod_version":"0.5.1","outcome":"submitted","prompt":"Bearer [REDACTED]","source":"desktop",)"
        R"("success":null,"ts":"t"},)"
        R"({"app_version":"9.9","deep":[{"k Bearer x":["Bearer [REDACTED] z"]}],"device_id":"dev-now",)"
        R"("device_name":null,"mod_version":"0.5.1"},)"
        R"(["[REDACTED_PATH]/a",3],"[REDACTED_PATH]",null],"mod_version":"0.5.1"})");
}

TEST(LogUploadBody, SecretGuard) {
    const std::string token = "9f2c4e1a7b3d5f6e8a0c2e4f6a8b0d1c3e5f7a9b1d3f5e7c";
    struct Case {
        std::string device_name;
        std::string text;
        std::optional<std::string> stored_key;
        std::optional<std::string> token;
        bool refused;
    } cases[] = {
        {"Kid PC", "hello", std::nullopt, token, false},
        {"XAI-PC", "hello", std::nullopt, token, true},           // top level is not redacted
        {"Kid PC", "ends with xai-", std::nullopt, token, true},  // left alone by redaction
        {"Kid PC", "has gsk_live_123 inside", "gsk_live_123", token, true},
        // Whole upper or lower case, URL-encoded and base64 are forms of the value too.
        {"Kid PC", "has GSK_LIVE_123 inside", "gsk_live_123", token, true},
        {"Kid PC", "has gsk_LIVE_123 inside", "gsk_live_123", token, false},
        {"Kid PC", "has gsk%5Flive%5F123", "gsk_live_123", token, true},
        {"Kid PC", "auth Z3NrX2xpdmVfMTIz", "gsk_live_123", token, true},
        {"Kid PC", "leaked " + token, std::nullopt, token, true},
        {"Kid PC", "anything", "", std::string(), false},
        // Quotation marks, reverse solidi and control characters show escaped in the body.
        {"Kid PC", "leaked ab\"c\\d", std::nullopt, "ab\"c\\d", true},
        {"Kid PC", "leaked tab\tin", std::nullopt, "tab\tin", true},
        {"Kid PC", "has k\"ey", "k\"ey", token, true},
        {"Kid PC", "leaked abc\\d", std::nullopt, "ab\"c\\d", false},
    };
    for (const auto& c : cases) {
        auto body = log_upload::build_batch_payload("d", c.device_name, "0.2.654",
                                                    {json{{"message", c.text}}});
        auto key = c.stored_key;
        EXPECT_EQ(log_upload::payload_contains_secret(body, c.token, [&] { return key; }),
                  c.refused)
            << c.device_name << " / " << c.text;
    }
    EXPECT_EQ(log_upload::refusing_secrets_error(),
              "refusing to upload payload containing secrets");
    (void)no_key;
}

// The key pattern stops at "+", so a stored key holding one is masked before the patterns run,
// and the guard looks at the text from before them: after them it would see only the key's rest.
TEST(LogUploadBody, StoredKeyIsMaskedWholeAndGuardedBeforeThePatterns) {
    const std::string key = "xai-RT4stored+Key/5678=abcdEF";
    const json entry{{"message", "said " + key}};
    support::secret_mask().forget_all();
    ASSERT_TRUE(support::secret_mask().add(key));
    const auto body = log_upload::build_batch_payload("d", "Kid PC", "0.2.654", {entry});
    support::secret_mask().forget_all();
    EXPECT_EQ(body["entries"][0]["message"], "said [REDACTED]");

    // A key the mask has not learnt: the guard alone stands between it and the endpoint.
    const log_upload::SecretGuard guard(std::nullopt, key);
    EXPECT_TRUE(guard.holds_secret(log_upload::mask_value(entry)));
    EXPECT_EQ(log_upload::redact_value(entry)["message"], "said [REDACTED]+Key/5678=abcdEF");
    EXPECT_FALSE(guard.refuses(log_upload::redact_value(entry)))
        << "after the patterns nothing looks like the key any more";
}
