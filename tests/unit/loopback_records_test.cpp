/*
 * Checks how request bodies become typed records: a read call gives either the record or a
 * BodyRefusal with an HTTP status and a text that names the fault and its position. The helpers
 * refusal and record unwrap one side of that result and report a test failure if it holds the
 * other. The tests pin the refusal texts to the byte, then the defaults and optional members, then
 * which content types count as JSON.
 */
#include <gtest/gtest.h>

#include "loopback/records.h"

using loopback::BodyRefusal;

namespace {

// EXPECT_TRUE lets the function go on and return a value, which ASSERT_TRUE cannot do here. Status
// 0 matches no wanted refusal, so the table loop then fails under the case's name as well.
template <class T>
BodyRefusal refusal(const loopback::BodyRead<T>& r) {
    EXPECT_TRUE(std::holds_alternative<BodyRefusal>(r));
    return std::holds_alternative<BodyRefusal>(r) ? std::get<BodyRefusal>(r) : BodyRefusal{0, ""};
}

// An unexpected refusal is printed with its status and text. The default record then lets the
// caller's other checks run, where std::get on the wrong alternative would throw.
template <class T>
T record(const loopback::BodyRead<T>& r) {
    if (auto* refused = std::get_if<BodyRefusal>(&r)) {
        ADD_FAILURE() << refused->status << " " << refused->text;
        return T{};
    }
    return std::get<T>(r);
}

const std::string kDeserialize = "Failed to deserialize the JSON body into the target type: ";
const std::string kParse = "Failed to parse the request body as JSON: ";

}  // namespace

// Status 422 is for JSON of the wrong shape, 400 for text that cannot be read to its end as one
// value. The column counts bytes from 1 up to the end of the offending value: in the first case
// null fills bytes 25 to 28, hence column 28. A missing member is noticed only at the closing
// brace, a duplicate at the end of its second key. An array with an element too many counts as
// trailing characters and so as 400, while an empty one is 422.
TEST(LoopbackRecords, RefusalsCarryStatusAndPositionedText) {
    struct Case {
        const char* name;
        BodyRefusal got;
        BodyRefusal want;
    } cases[] = {
        {"null source",
         refusal(loopback::read_submit_body(R"({"prompt":"hi","source":null})")),
         {422, kDeserialize + "source: invalid type: null, expected a string at line 1 column 28"}},
        {"missing id",
         refusal(loopback::read_claim_body("{}")),
         {422, kDeserialize + "missing field `id` at line 1 column 2"}},
        {"duplicate",
         refusal(loopback::read_claim_body(R"({"id":"a","id":"b"})")),
         {422, kDeserialize + "duplicate field `id` at line 1 column 14"}},
        {"busy null",
         refusal(loopback::read_outcome_body(R"({"id":"x","success":true,"busy":null})")),
         {422, kDeserialize + "busy: invalid type: null, expected a boolean at line 1 column 36"}},
        {"success as text",
         refusal(loopback::read_outcome_body(R"({"id":"x","success":"true"})")),
         {422,
          kDeserialize +
              "success: invalid type: string \"true\", expected a boolean at line 1 column 26"}},
        {"float step",
         refusal(loopback::read_progress_update_body(
             R"({"id":"x","stage":"running","step_index":2.0})")),
         {422,
          kDeserialize +
              "step_index: invalid type: floating point `2.0`, expected u32 at line 1 column 44"}},
        {"negative step",
         refusal(loopback::read_progress_update_body(
             R"({"id":"x","stage":"running","step_index":-1})")),
         {422, kDeserialize +
                   "step_index: invalid value: integer `-1`, expected u32 at line 1 column 43"}},
        {"step above u32",
         refusal(loopback::read_progress_update_body(
             R"({"id":"x","stage":"running","step_total":4294967296})")),
         {422, kDeserialize + "step_total: invalid value: integer `4294967296`, expected u32 at "
                              "line 1 column 51"}},
        {"heartbeat missing",
         refusal(loopback::read_heartbeat_body(R"({"level_loaded":true})")),
         {422, kDeserialize + "missing field `player_vehicle_present` at line 1 column 21"}},
        {"empty array",
         refusal(loopback::read_submit_body("[]")),
         {422,
          kDeserialize +
              "invalid length 0, expected struct SubmitBody with 2 elements at line 1 column 2"}},
        {"array too long",
         refusal(loopback::read_submit_body(R"(["hi","game","more"])")),
         {400, kParse + "trailing characters at line 1 column 19"}},
        {"positional type",
         refusal(loopback::read_claim_body("[5]")),
         {422,
          kDeserialize + "0: invalid type: integer `5`, expected a string at line 1 column 2"}},
        {"body null",
         refusal(loopback::read_submit_body("null")),
         {422, kDeserialize + "invalid type: null, expected struct SubmitBody at line 1 column 4"}},
        {"empty body",
         refusal(loopback::read_submit_body("")),
         {400, kParse + "EOF while parsing a value at line 1 column 0"}},
        {"trailing",
         refusal(loopback::read_claim_body(R"({"id":"x"} x)")),
         {400, kParse + "trailing characters at line 1 column 12"}},
        {"byte columns",
         refusal(loopback::read_claim_body("{\"é\":1,\n \"id\":true}")),
         {422, kDeserialize + "id: invalid type: boolean `true`, expected a string at line 2 "
                              "column 10"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.status, c.want.status) << c.name;
        EXPECT_EQ(c.got.text, c.want.text) << c.name;
    }
}

// Members come in three kinds: required ones, ones with a default, which may be missing but not
// null (see source and busy above), and optional ones, for which missing and null both give none.
TEST(LoopbackRecords, DefaultsOptionalsAndUnknownKeys) {
    auto submit = record(loopback::read_submit_body(R"({"prompt":"hi"})"));
    EXPECT_EQ(submit.prompt, "hi");
    EXPECT_EQ(submit.source, "desktop");

    // In an array, too, a last member with a default may be left off.
    auto positional = record(loopback::read_submit_body(R"(["hi"])"));
    EXPECT_EQ(positional.source, "desktop");

    auto outcome = record(loopback::read_outcome_body(R"({"id":"x","success":true})"));
    EXPECT_FALSE(outcome.busy);
    EXPECT_FALSE(outcome.message || outcome.prompt || outcome.source || outcome.script_excerpt);

    // Unknown keys are skipped with whatever value they hold, and unlike known ones they may
    // repeat.
    auto claim =
        record(loopback::read_claim_body(R"({"id":"x","extra":[1,{"y":null}],"extra":2})"));
    EXPECT_EQ(claim.id, "x");

    auto heartbeat = record(loopback::read_heartbeat_body(
        R"({"level_loaded":true,"player_vehicle_present":false,"mod_version":null})"));
    EXPECT_TRUE(heartbeat.level_loaded);
    EXPECT_EQ(heartbeat.mod_version, std::nullopt);
    EXPECT_EQ(record(loopback::read_heartbeat_body("[true,false]")).mod_version, std::nullopt);

    auto progress = record(loopback::read_progress_update_body(
        R"({"id":"x","stage":"running","step_index":4294967295,"success":null})"));
    // The largest u32 is accepted; one more, 4294967296, is refused in the table above.
    EXPECT_EQ(progress.step_index, 4294967295u);
    EXPECT_EQ(progress.success, std::nullopt);

    // In the positional form the optional members must be given, null standing for none.
    EXPECT_EQ(refusal(loopback::read_progress_update_body(R"(["x","running"])")).status, 422u);
    // All nine members in order: step_total is the fifth value and success the last.
    auto full = record(
        loopback::read_progress_update_body(R"(["x","running",null,1,3,"drive",null,null,true])"));
    EXPECT_EQ(full.step_total, 3u);
    EXPECT_EQ(full.success, true);

    auto voice = record(loopback::read_voice_route_body(R"({"source":"game"})"));
    EXPECT_FALSE(voice.bar_open);
}

// Accepted are application/json and a +json suffix, with parameters only after a semicolon. A
// plain prefix test would let jsonl and json5 through.
TEST(LoopbackRecords, JsonMediaTypes) {
    struct Case {
        const char* type;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/vnd.api+json", true},
        {"application/jsonl", false},
        {"application/json5", false},
        {"application/json garbage", false},
        {"text/json", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback::is_json_media_type(c.type), c.json) << c.type;
    }
}
