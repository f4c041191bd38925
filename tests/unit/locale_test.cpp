// Numbers must read and write the same whatever LC_NUMERIC the desktop sets.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "mod_deploy/mod_database.h"
#include "support/comma_locale.h"
#include "support/json_reader.h"

namespace {

namespace json = support::json;

// The guard switches to a decimal-comma locale, under which strtod-style parsing would stop at the
// point and read "2.75" as 2. The first assertion ends the test if that locale could not be set.
TEST(CommaLocaleNumbers, JsonNumbersReadAsUnderTheCLocale) {
    testsupport::CommaLocale comma;
    ASSERT_EQ(comma.error(), "");
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"2.75", 2.75},
        {"1700000000.5", 1700000000.5},
        {"-0.125e-2", -0.00125},
        {"1E3", 1000.0},
        {"1e-400", 0.0},
        {"-0.00001e-320", -0.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(c.text);
        ASSERT_TRUE(std::holds_alternative<json::Value>(parsed)) << c.text;
        // Exact equality is intended: each text must give the nearest double. 1e-400 underflows to
        // zero and is accepted.
        EXPECT_EQ(std::get<json::Value>(parsed).number, c.expected) << c.text;
    }
    // Overflow is an error while underflow is not. 0.0001e313 equals 1e309, above the largest
    // double of about 1.8e308, so the exponent and the leading zeros must be weighed together.
    for (const char* text : {"[1.5e400]", "-1e309", "0.0001e313"}) {
        auto parsed = json::parse(text);
        ASSERT_TRUE(std::holds_alternative<json::ParseError>(parsed)) << text;
        EXPECT_EQ(std::get<json::ParseError>(parsed).message, "number out of range") << text;
    }
}

TEST(CommaLocaleNumbers, GameDatabaseKeepsOtherModsNumbers) {
    testsupport::CommaLocale comma;
    ASSERT_EQ(comma.error(), "");
    auto activated = mod_deploy::activated_database(
        R"({"mods":{"other":{"loadPriority":2.75,"stamp":1700000000.5,"tiny":1.5e-7}}})");
    ASSERT_TRUE(activated.ok()) << activated.error();
    const std::string& text = *activated;
    // The comma after 2.75 is the JSON separator, so a number written as "2,75" would not match.
    EXPECT_NE(text.find("\"loadPriority\": 2.75,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"stamp\": 1700000000.5,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"tiny\": 1.5e-7"), std::string::npos) << text;
}

}  // namespace
