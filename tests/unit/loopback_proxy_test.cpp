/*
 * Checks the proxy's text handling with tables of inputs and wanted results: undoing chunked
 * framing, choosing the API key, finding the user's own words in a chat request and taking the
 * text out of a reply. Framing and replies are given as raw bytes; the other two read a JSON
 * document that is dumped to text and opened through rd::View::root. Bad input has to give a
 * fallback or an empty result.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "loopback/proxy.h"

using nlohmann::json;
namespace rd = support::json;

TEST(LoopbackProxy, DechunkBody) {
    // A size line that is not a plain hexadecimal number gives the whole body back, even after a
    // good chunk, as the -1 case shows; a size that runs past the end gives an empty result here.
    // In the fifth case 3 takes {"a, then +4 is accepted as 4 and takes ":1}, and 0 ends the body.
    // The last literals are split because a 1 right after \xC3 would be read as part of the
    // escape.
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"", ""},
        {"{\"a\":1}", "{\"a\":1}"},
        {" 5\r\nhello", " 5\r\nhello"},
        {"5\r\nhello\r\n0\r\n", "hello"},
        {"3\r\n{\"a\r\n+4\r\n\":1}\r\n0\r\n\r\n", "{\"a\":1}"},
        {"12", ""},                                        // no line break: nothing decoded
        {"5\r\nhel", ""},                                  // data would run past the end
        {"5;ext=1\r\nhello\r\n", "5;ext=1\r\nhello\r\n"},  // not a bare size: kept whole
        {"5\r\nhello\r\n-1\r\nx\r\n", "5\r\nhello\r\n-1\r\nx\r\n"},
        {"ffffffffffffffff\r\nx", ""},                         // end not representable
        {"1ffffffffffffffff\r\nx", "1ffffffffffffffff\r\nx"},  // above 64 bits
        {"1\r\n\xC3\r\n1\r\n\xA9\r\n", "\xC3\xA9"},
        {"1\r\n\xC3"
         "1\r\n",
         "1\r\n\xC3"
         "1\r\n"},  // a character cut by the framing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback::dechunk_body(c.in), c.want) << c.in;
    }
}

TEST(LoopbackProxy, ApiKeyForRequest) {
    auto stored = [] { return std::optional<std::string>("stored"); };
    auto none = [] { return std::optional<std::string>(); };
    auto key = [](const json& doc, const auto& stored_key) {
        const std::string text = doc.dump();
        return loopback::api_key_for_request(rd::View::root(text), stored_key);
    };
    EXPECT_EQ(key(json{{"api_key", " mine "}}, stored), " mine ");
    // The placeholder, an empty string, a number, a missing key and a root that is no object all
    // fall back to the stored key.
    for (const json& doc : {json{{"api_key", "__desktop__"}}, json{{"api_key", ""}},
                            json{{"api_key", 5}}, json::object(), json::array({1})}) {
        EXPECT_EQ(key(doc, stored), "stored") << doc.dump();
    }
    EXPECT_EQ(key(json::object(), none), std::nullopt);
}

TEST(LoopbackProxy, ExtractUserRequest) {
    auto doc = [](json messages) { return json{{"messages", std::move(messages)}}; };
    // The first user message counts, trimmed. If it has the heading, the text from the last one up
    // to the --- line is taken, so "old" is passed over for "red car"; an empty section gives the
    // whole trimmed message back.
    struct Case {
        json in;
        std::string want;
    } cases[] = {
        {json::object(), ""},
        {doc(json::array()), ""},
        {doc(json::array({{{"role", "system"}, {"content", "x"}}})), ""},
        {doc(json::array({{{"role", "user"}, {"content", 5}}})), ""},
        {doc(json::array({{{"role", "system"}, {"content", "s"}},
                          {{"role", "user"}, {"content", "  first  "}},
                          {{"role", "user"}, {"content", "second"}}})),
         "first"},
        {doc(json::array(
             {{{"role", "user"},
               {"content",
                "rules\n## User Request\nold\n## User Request\n red car \n---\nmore"}}})),
         "red car"},
        {doc(json::array({{{"role", "user"}, {"content", " intro\n## User Request\n---\n"}}})),
         "intro\n## User Request\n---"},
    };
    for (const auto& c : cases) {
        const std::string text = c.in.dump();
        EXPECT_EQ(loopback::extract_user_request(rd::View::root(text)), c.want) << text;
    }
}

TEST(LoopbackProxy, ReplyContent) {
    EXPECT_EQ(loopback::reply_content(R"({"choices":[{"message":{"content":" plan \n"}}]})"),
              "plan");
    for (const char* bytes : {"not json", R"({"choices":[]})", R"({"choices":[{"message":{}}]})",
                              R"({"choices":[{"message":{"content":"  "}}]})",
                              R"({"choices":[{"message":{"content":7}}]})", "[1]"}) {
        EXPECT_EQ(loopback::reply_content(bytes), std::nullopt) << bytes;
    }
}
