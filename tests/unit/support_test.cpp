#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/uuid.h"
#include "support/base64.h"
#include "support/enum_print.h"
#include "support/json_reader.h"
#include "support/notifier.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"
#include "support/secret_mask.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/time.h"

using namespace std::chrono;

TEST(Rfc3339, FractionDigitsFollowTheSubSecondPart) {
    struct Case {
        int64_t nanos;
        const char* want;
    } cases[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {1'767'323'045'000'000'000, "2026-01-02T03:04:05+00:00"},
        {1'767'323'045'120'000'000, "2026-01-02T03:04:05.120+00:00"},
        {1'767'323'045'000'123'000, "2026-01-02T03:04:05.000123+00:00"},
        {1'767'323'045'000'000'001, "2026-01-02T03:04:05.000000001+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::rfc3339_from_nanos(c.nanos), c.want);
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(support::trim("\t\n\v\f\r x y \xC2\x85\xC2\xA0\xE3\x80\x80"), "x y");
    EXPECT_EQ(support::trim("\xE2\x80\x8B"
                            "a"),
              "\xE2\x80\x8B"
              "a");  // zero-width space is not White_Space
    EXPECT_EQ(support::trim("   "), "");
}

// The white-space table is our own; the property it copies comes from the Unicode data.
TEST(Text, WhiteSpaceIsExactlyTheUnicodeProperty) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        ASSERT_EQ(support::is_white_space(c),
                  u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0)
            << std::hex << static_cast<uint32_t>(c);
    }
}

TEST(Text, CaseMappingAndUtf8) {
    EXPECT_EQ(support::to_upper("straße"), "STRASSE");
    EXPECT_EQ(support::to_lower("ÄBC"), "äbc");
    EXPECT_TRUE(support::is_valid_utf8("h\xC3\xA9"));
    EXPECT_FALSE(support::is_valid_utf8("h\xC3"));
    EXPECT_FALSE(support::is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_EQ(support::utf8_lossy("a\xFF"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(support::code_point_count("h\xC3\xA9\xF0\x9F\x9A\x97"), 3u);
    EXPECT_EQ(support::utf8_prefix("a\xC3\xA9", 2), "a");
}

TEST(Uuid, VersionFourLowerCaseAndDistinct) {
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto u = platform::uuid_v4();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(PoisonableMutex, UnwindingHolderPoisonsTheLock) {
    support::PoisonableMutex<int> m(1);
    {
        auto g = m.lock();
        ASSERT_TRUE(g);
        **g = 2;
    }
    EXPECT_FALSE(m.is_poisoned());
    try {
        auto g = m.lock();
        throw std::runtime_error("boom");
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    EXPECT_FALSE(m.lock().has_value());
}

TEST(Notifier, WakesOnlyThoseWaitingAtTheSignal) {
    support::Notifier n;
    n.notify_waiters();  // nobody waits: lost
    EXPECT_FALSE(n.wait_for(milliseconds(20)));
    bool woken = false;
    std::thread t([&] { woken = n.wait_for(seconds(10)); });
    while (n.waiting() == 0) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    n.notify_waiters();
    t.join();
    EXPECT_TRUE(woken);
}

namespace json = support::json;

TEST(JsonReader, ErrorsCarryPositions) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\n  \"a\": tru }", "expected ident at line 2 column 11"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.text);
        ASSERT_TRUE(std::holds_alternative<json::ParseError>(r)) << c.text;
        EXPECT_EQ(std::get<json::ParseError>(r).describe(), c.want) << c.text;
        auto checked = json::validate(c.text);  // the same without building values
        ASSERT_TRUE(checked) << c.text;
        EXPECT_EQ(checked->describe(), c.want) << c.text;
    }
}

TEST(JsonReader, KeepsRepeatsAndTellsNumbersApart) {
    auto r = json::parse(
        "{\"a\":1,\"a\":2.0,\"s\":\"\\u00e9\\ud83d\\ude97\",\"n\":-18446744073709551616}");
    ASSERT_TRUE(std::holds_alternative<json::Value>(r));
    const auto& v = std::get<json::Value>(r);
    ASSERT_EQ(v.members.size(), 4u);
    EXPECT_EQ(v.members[0].second.kind, json::Kind::Integer);
    EXPECT_EQ(v.members[1].second.kind, json::Kind::Float);
    EXPECT_EQ(json::describe_unexpected(v.members[1].second), "floating point `2.0`");
    EXPECT_EQ(v.find("s")->text, "\xC3\xA9\xF0\x9F\x9A\x97");
    EXPECT_TRUE(v.find("n")->integer_overflow);
    EXPECT_TRUE(
        std::holds_alternative<json::Value>(json::parse("\xEF\xBB\xBF[]", {.skip_bom = true})));
    std::string deep(200, '[');
    EXPECT_TRUE(std::holds_alternative<json::ParseError>(json::parse(deep)));
}

// What the proxy forwards must stay byte for byte what nlohmann would have written.
TEST(JsonReader, CompactSortedWritesWhatNlohmannWrites) {
    const std::string deep_overflow = "[1" + std::string(400, '0') + "]";
    for (std::string text : {
             R"( { "b" : 1 , "a" : [ 2 , { "d" : null , "c" : true } ] } )",
             R"({"a":1,"b":2,"a":3,"b":{"y":1,"x":2},"b":[false]})",
             R"({"\u0062":1,"a":2,"\u0061":3,"é":4,"Z":5,"_":6,"":7,"\u0000":8})",
             R"([-0,0,-1,1E2,1e-400,-1e-400,1.5e300,123456789012345678901234567890,
                 -9223372036854775808,-9223372036854775809,18446744073709551615,
                 18446744073709551616,0.1,1e15,1e16,4e-320,2.5E-3,-0.0,1.0,100])",
             R"(["\u00e9\ud83d\ude97","a\/b","\u0000\u001f\u007f","tab\there","\"q\"\\","é"])",
             "{}",
             "[]",
             "[{},[]]",
             R"("s")",
             "12",
             "true",
             "null",
         }) {
        auto ours = json::write_compact_sorted(text);
        ASSERT_TRUE(ours) << text;
        EXPECT_EQ(*ours, nlohmann::json::parse(text).dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace))
            << text;
    }
    // Beyond the range of a double nlohmann refuses the document, and so does the writer.
    EXPECT_TRUE(nlohmann::json::parse(deep_overflow, nullptr, false).is_discarded());
    EXPECT_EQ(json::write_compact_sorted(deep_overflow), std::nullopt);
}

TEST(JsonReader, QuoteEscapesOnlyWhatItMust) {
    EXPECT_EQ(json::quote("a\"b\\c/d\x01\n\té"), "\"a\\\"b\\\\c/d\\u0001\\n\\té\"");
}

using testsupport::base64;

// Every form a stored value can take in text goes, and only the value's own characters: what
// stands around it is kept. A base64 text holding the value anywhere loses the part that spells it.
TEST(SecretMask, MasksTheValueInEachOfItsForms) {
    support::SecretMask mask;
    const std::string key = "xai-RT4stored+Key/5678=abcdEF\xC3\xA9";  // ends in e acute
    ASSERT_TRUE(mask.add(key));
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"a " + key + " b", "a [REDACTED] b"},
        {"up XAI-RT4STORED+KEY/5678=ABCDEF\xC3\x89!", "up [REDACTED]!"},
        {"low xai-rt4stored+key/5678=abcdef\xC3\xA9!", "low [REDACTED]!"},
        {"escaped XAI-RT4STORED+KEY\\/5678=ABCDEF\\u00C9", "escaped [REDACTED]"},
        {"encoded xai-rt4stored%2Bkey%2F5678%3Dabcdef%C3%A9", "encoded [REDACTED]"},
        // Mixed case is not a form of the value.
        {"XAI-rt4stored+Key/5678=abcdEF", "XAI-rt4stored+Key/5678=abcdEF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask.applied(c.text), c.want) << c.text;
    }
    // The value 0, 1 or 2 bytes into a three-byte group of the encoding, as in a token or a
    // header that carries it with other bytes.
    const std::string after = "\"}";
    for (bool url_safe : {false, true}) {
        for (const std::string before : {"", "{", "{\"", "{\"key\":\""}) {
            const std::string encoded = base64(before + key + after, url_safe);
            const std::string masked = mask.applied("auth " + encoded + " end");
            SCOPED_TRACE(encoded);
            const size_t at = masked.find(support::kRedacted);
            ASSERT_NE(at, std::string::npos) << masked;
            EXPECT_EQ(masked.substr(0, 5), "auth ");
            EXPECT_EQ(masked.substr(masked.size() - 4), " end");
            // What stays is the encoding of the bytes around the value, and at either end of it
            // the one character that mixes their bits with the value's, and the padding.
            EXPECT_LE(at - 5, (before.size() * 8 + 5) / 6) << masked;
            const size_t rest = masked.size() - (at + support::kRedacted.size()) - 4;
            EXPECT_LE(rest, (after.size() * 8 + 5) / 6 + 1 + 2) << masked;
        }
    }
    const std::string other = base64("another value entirely", false);
    EXPECT_EQ(mask.applied(other), other);
}

// A value holding the characters that escaping and encoding change, in spellings that need more
// than one try per character to be seen (its "%" is also the start of "%25"), and encodings
// stacked on each other.
TEST(SecretMask, MasksEscapedAndEncodedSpellingsOfEveryCharacter) {
    support::SecretMask mask;
    const std::string key = "tok%en\\val\"ue\xF0\x9F\x90\x8D";  // ends in a snake, past U+FFFF
    ASSERT_TRUE(mask.add(key));
    const std::string encoded_snake = "%F0%9F%90%8D";
    const std::string cases[] = {
        key,
        "tok%25en%5Cval%22ue" + encoded_snake,            // URL-encoded
        "tok%2525en%255Cval%2522ue%25F0%259F%2590%258D",  // twice
        "tok\\u0025en\\u005Cval\\u0022ue\\uD83D\\uDC0D",  // \u-escaped
        "tok%en\\\\val\\\"ue\xF0\x9F\x90\x8D",            // JSON-escaped
        "tok%en\\\\\\\\val\\\\\\\"ue\\\\uD83D\\\\udc0d",  // escaped twice
        "tok%25en%5C%5Cval%5C%22ue" + encoded_snake,      // JSON, then URL
        "tok%25en%5Cu005cval%5Cu0022ue%5CuD83D%5CuDC0D",  // \u, then URL
        "TOK%EN\\u005cVAL\"UE\xF0\x9F\x90\x8D",           // upper case
    };
    for (const auto& spelled : cases) {
        EXPECT_EQ(mask.applied("<" + spelled + ">"), "<[REDACTED]>") << spelled;
    }
    EXPECT_EQ(mask.applied("tok%en\\val\"u"), "tok%en\\val\"u");

    // Base64 broken into lines, as mail and PEM-like texts break it.
    const std::string b64 = base64("{\"key\":\"" + key + "\"}", false);
    for (const std::string br : {"\n", "\r\n", "\\n", "\\r\\n", "%0A"}) {
        const std::string broken =
            b64.substr(0, 15) + br + b64.substr(15, 10) + br + b64.substr(25);
        const std::string masked = mask.applied(broken);
        // What stays: the 11 characters that spell the text before the value, up to 6 after.
        EXPECT_NE(masked.find(support::kRedacted), std::string::npos) << broken;
        EXPECT_LE(masked.size(), 17 + support::kRedacted.size()) << masked;
    }
}

// Runs of the bytes that start escapes and encodings, and of the value's own front, are left as
// they are, and a value among them is still found.
TEST(SecretMask, HostileRunsAroundAValue) {
    support::SecretMask mask;
    const std::string key = "xai-RT4stored+Key/5678=ab%cd\\EF";
    ASSERT_TRUE(mask.add(key));
    for (const std::string unit :
         {"\\", "%", "%25", "\\u00", "\\\\u005", "xai-", "xai-RT4stored", "%5C", "\\u005c"}) {
        std::string run;
        while (run.size() < 64 * 1024) {
            run += unit;
        }
        EXPECT_EQ(mask.applied(run), run) << unit;
        EXPECT_EQ(mask.applied(run + " " + key + " " + run), run + " [REDACTED] " + run) << unit;
    }
    // A value ending in a backslash takes the run it is escaped into.
    support::SecretMask ends;
    ASSERT_TRUE(ends.add("abcdefgh\\"));
    EXPECT_EQ(ends.applied("[abcdefgh" + std::string(100'000, '\\') + "]"), "[[REDACTED]]");
}

// The cause travels with the text, so callers branch on the code while users see the same words.
TEST(Result, AnErrnoFailureCarriesItsCodeBesideItsText) {
    testsupport::TempDir tmp;
    auto missing = platform::file_stamp(tmp.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error_code(), ENOENT);
    EXPECT_EQ(missing.error(), platform::os_error_text(ENOENT));

    support::Status plain = support::err("no reason given");
    EXPECT_EQ(plain.error_code(), 0);
    const support::Error moved = std::move(missing).take_error();
    EXPECT_EQ(moved.code, ENOENT);
}

namespace {

support::Result<int> parsed(const std::string& text) {
    if (text.empty()) {
        return support::err("nothing to read", EINVAL);
    }
    return std::stoi(text);
}

support::Status checked(int n) {
    return n < 0 ? support::Status(support::err("negative", ERANGE)) : support::Status();
}

support::Result<std::string> doubled(const std::string& text) {
    const int n = QWISP_TRY(parsed(text));
    QWISP_TRY(checked(n));
    return std::to_string(n + QWISP_TRY(parsed(text)));
}

}  // namespace

TEST(Result, TryYieldsTheValueOrPassesTheErrorOnWhole) {
    EXPECT_EQ(doubled("21").value(), "42");
    struct Case {
        const char* text;
        const char* error;
        int code;
    } cases[] = {{"", "nothing to read", EINVAL}, {"-1", "negative", ERANGE}};
    for (const auto& c : cases) {
        auto r = doubled(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error_code(), c.code);
    }
}
