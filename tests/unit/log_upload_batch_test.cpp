/*
 * Checks how the prompt log is cut into upload batches and how many entries are still queued. A
 * batch read starts at a byte offset, collects complete lines that parse as JSON, and returns the
 * offset where the next read should start. Blank and unparsable lines yield no entry but still
 * move that offset forward, while a torn last line does not. The queued count starts from the
 * saved cursor and must skip the same lines, including when the log or cursor changes between
 * counts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "log_upload/batch.h"
#include "log_upload/cursor.h"
#include "support/log_upload_fixtures.h"

using log_upload::read_batch;
using nlohmann::json;

namespace {
// Compares entries as serialized text, so the replacement character put in for an invalid byte
// shows up in the expected strings.
std::vector<std::string> dumped(const log_upload::BatchRead& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) {
        out.push_back(e.dump());
    }
    return out;
}
}  // namespace

// In the torn-line case the first line takes 8 bytes and the next offset stays 8, so the rest is
// read again once it is complete. With plain text and "{}{}" in between, the offsets run 8, 20,
// 25, 33 although only two entries come out. Once the entry limit is reached, blank lines that
// follow are still consumed: with limit 1, the offset moves from 8 to 9. An offset past the end is
// returned unchanged.
TEST(LogUploadBatch, LinesBlanksAndNonJson) {
    struct Case {
        std::string log;
        uint64_t offset;
        uint64_t limit;
        std::vector<std::string> entries;
        uint64_t next;
    } cases[] = {
        {"", 0, 500, {}, 0},
        {"{\"a\":1}", 0, 500, {}, 0},
        {"{\"a\":1}\n\n{\"b\":2}\n", 0, 500, {"{\"a\":1}", "{\"b\":2}"}, 17},
        {"{\"a\":1}\n{\"b\":", 0, 500, {"{\"a\":1}"}, 8},
        {"{\"a\":1}\nplain words\n{}{}\n{\"b\":2}\n", 0, 500, {"{\"a\":1}", "{\"b\":2}"}, 33},
        {" \t \n\r\n\xC2\xA0\n{\"a\":1}\r\n", 0, 500, {"{\"a\":1}"}, 18},
        {"[1,\"x\"]\n\"t\"\n3\nnull\n", 0, 500, {"[1,\"x\"]", "\"t\"", "3", "null"}, 19},
        {"{\"a\":\"\xFF\"}\n", 0, 500, {"{\"a\":\"\xEF\xBF\xBD\"}"}, 10},
        {"\xEF\xBB\xBF{\"a\":1}\n", 0, 500, {}, 11},
        {"{\"a\":1}\n\n{\"b\":2}\n", 0, 1, {"{\"a\":1}"}, 9},
        {"{\"a\":1}\n\n\n", 0, 1, {"{\"a\":1}"}, 10},
        {"{\"a\":1}\n{\"b\":2}\n", 8, 500, {"{\"b\":2}"}, 16},
        {std::string(600, ' '), 1000, 500, {}, 1000},
        {std::string(1000, 'x') + "\"z\"\n", 1000, 500, {"\"z\""}, 1004},
        {std::string(200, '[') + std::string(200, ']') + "\n{}\n", 0, 500, {"{}"}, 404},
    };
    for (const auto& c : cases) {
        auto r = read_batch(c.log, c.offset, c.limit, log_upload::kByteBudget);
        EXPECT_EQ(dumped(r), c.entries) << c.log.substr(0, 40);
        EXPECT_EQ(r.next_offset, c.next) << c.log.substr(0, 40);
    }
}

TEST(LogUploadBatch, ByteBudget) {
    // Two quotes and the line feed take three bytes, so the argument is the exact line length. It
    // must be at least 3, or the unsigned subtraction wraps.
    auto line = [](size_t total_with_lf) {
        return "\"" + std::string(total_with_lf - 3, 'x') + "\"\n";
    };
    // A first line larger than the budget is taken alone.
    std::string huge = line(2'000'001) + line(10);
    auto r = read_batch(huge, 0, 500, log_upload::kByteBudget);
    EXPECT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.next_offset, 2'000'001u);

    // Together the lines take 1,000,002 bytes, so the second is left whole for the next batch.
    std::string two = line(600'001) + line(400'001);
    r = read_batch(two, 0, 500, log_upload::kByteBudget);
    EXPECT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.next_offset, 600'001u);

    // Pins the boundary: 600,000 + 321,600 = 921,600 bytes still fit, and the shortest JSON string
    // line, 3 bytes more, does not.
    std::string exact = line(600'000) + line(321'600) + line(3);
    r = read_batch(exact, 0, 500, log_upload::kByteBudget);
    EXPECT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.next_offset, 921'600u);

    // Reading the tail in pieces gives the same batch as reading the whole log.
    auto tail = log_upload::read_batch_in(std::string_view(exact).substr(0, 700'000), 0, 0, 500,
                                          log_upload::kByteBudget, true);
    // The piece stops at byte 700,000, inside the second line that ends at 921,600. The reader has
    // to report this, since settling for the first line would give a smaller batch than the whole
    // log does.
    EXPECT_TRUE(tail.incomplete);
}

TEST(LogUploadBatch, LongTextFieldsAreCutOnACharacterBoundary) {
    std::string three;
    while (three.size() < 70'000) {
        three += "\xE2\x82\xAC";
    }
    json entry = {{"message", three}, {"prompt", three}, {"Message", three}, {"id", "w1"}};
    log_upload::truncate_text_fields(entry);
    for (const char* name : {"message", "prompt", "Message"}) {
        const auto& m = entry[name].get_ref<const std::string&>();
        EXPECT_LE(m.size(), 65'536u) << name;
        // The marker is 14 bytes: 3 for the ellipsis and 11 for "[truncated]". It counts towards
        // the 65,536 limit, leaving 65,522 bytes, of which 65,520 hold whole 3-byte characters.
        EXPECT_EQ(m.substr(m.size() - 14), "\xE2\x80\xA6[truncated]") << name;
        EXPECT_EQ((m.size() - 14) % 3, 0u) << name;
    }
    EXPECT_EQ(entry["id"], "w1");

    // The limit is inclusive: a text of exactly 65,536 bytes gets no marker.
    json exact = {{"message", std::string(65'536, 'a')}};
    log_upload::truncate_text_fields(exact);
    EXPECT_EQ(exact["message"].get_ref<const std::string&>().size(), 65'536u);

    // Only string values directly inside an object are cut; numbers, null and a long string in an
    // array stay as they were.
    for (json other : {json{{"message", 5}}, json{{"message", nullptr}}, json::array({three})}) {
        json before = other;
        log_upload::truncate_text_fields(other);
        EXPECT_EQ(other, before);
    }
}

TEST(LogUploadBatch, QueuedCountFollowsTheCursorAndSkipsWhatBatchesSkip) {
    log_upload_test::TempDataDir dir;
    EXPECT_EQ(log_upload::count_queued_entries(), 0u);
    // A directory under the log's name makes it unreadable as a file, which counts as nothing
    // queued.
    std::filesystem::create_directory(dir.file("prompts.jsonl"));
    EXPECT_EQ(log_upload::count_queued_entries(), 0u);
    std::filesystem::remove(dir.file("prompts.jsonl"));

    log_upload_test::write_all(dir.file("prompts.jsonl"),
                               "{\"a\":1}\n\n  \nnot json\n{\"b\":2}\n{\"c\":3}\n{\"d\":");
    EXPECT_EQ(log_upload::count_queued_entries(), 3u);
    // Byte 8 is the start of the second line, so the entry for "a" is behind the cursor and "b"
    // and "c" remain.
    ASSERT_TRUE(log_upload::save_cursor({8, std::nullopt}).ok());
    EXPECT_EQ(log_upload::count_queued_entries(), 2u);
    ASSERT_TRUE(log_upload::save_cursor({5000, std::nullopt}).ok());
    EXPECT_EQ(log_upload::count_queued_entries(), 0u);
    // An unreadable cursor file counts as offset 0, so the whole log is queued again.
    log_upload_test::write_all(dir.file("upload_cursor.json"), "broken");
    EXPECT_EQ(log_upload::count_queued_entries(), 3u);

    // Counting again after the cursor moved and the log grew (the torn line completed) gives
    // what a count from scratch gives.
    ASSERT_TRUE(log_upload::save_cursor({21, std::nullopt}).ok());
    EXPECT_EQ(log_upload::count_queued_entries(), 2u);
    std::ofstream(dir.file("prompts.jsonl"), std::ios::app) << "4}\n[5]\n";
    EXPECT_EQ(log_upload::count_queued_entries(), 4u);
    ASSERT_TRUE(log_upload::save_cursor({29, std::nullopt}).ok());
    EXPECT_EQ(log_upload::count_queued_entries(), 3u);
    // A file replaced in place by other lines is counted afresh.
    log_upload_test::write_all(dir.file("prompts.jsonl"),
                               std::string(38, '\n') + "x\nx\nx\nx\nx\nx\nx\nx\nx\n{}\n");
    // The new file is 59 bytes against 49 before, so its size alone looks like growth. Carrying
    // over the earlier count of 3 would give 4.
    EXPECT_EQ(log_upload::count_queued_entries(), 1u);
}
