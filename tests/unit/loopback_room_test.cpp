/*
 * Checks how room is made among open connections: one function derives a connection's stage from
 * its unread bytes, the other picks from such stages which connections give way. Both are called
 * directly on tables, with no sockets.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback/room.h"

using loopback::RoomCandidate;
using loopback::Stage;

// A request is starting once the blank line after its header is in, however little of the body has
// come; a header that lacks only the last line feed is still being read.
TEST(LoopbackRoom, WhatUnreadBytesMakeAConnection) {
    const struct {
        std::string unread;
        Stage stage;
    } cases[] = {
        {"", Stage::Idle},
        {"GET /api/prompt/pending HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n", Stage::Reading},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r", Stage::Reading},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n", Stage::Starting},
        {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n{\"messa", Stage::Starting},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback::stage_of_unread(c.unread), c.stage) << c.unread;
    }
}

TEST(LoopbackRoom, TheLeastUsefulConnectionsAreChosen) {
    constexpr auto I = Stage::Idle;
    constexpr auto R = Stage::Reading;
    constexpr auto S = Stage::Starting;
    constexpr auto B = Stage::Busy;
    // A candidate is its stage, a number by which the smaller goes first, and whether it is
    // already claimed. Idle ones go before ones being read, so {I, 50} is chosen over {R, 1}. The
    // result holds indexes in order of choice: idle numbers 30, 10 and 20 with a count of 2 give
    // 1, then 2.
    const struct {
        const char* name;
        std::vector<RoomCandidate> open;
        size_t count;
        std::vector<size_t> chosen;
    } cases[] = {
        {"nothing asked", {{I, 1, false}}, 0, {}},
        {"idle longest first", {{I, 30, false}, {I, 10, false}, {I, 20, false}}, 2, {1, 2}},
        {"idle before any request", {{R, 1, false}, {I, 50, false}}, 1, {1}},
        {"then the request furthest behind",
         {{R, 40, false}, {R, 20, false}, {B, 0, false}},
         1,
         {1}},
        {"a header in is never taken", {{S, 1, false}, {S, 2, false}, {R, 90, false}}, 3, {2}},
        {"nor a request handled or answered", {{B, 1, false}, {B, 0, false}}, 2, {}},
        {"nor one already claimed", {{I, 1, true}, {I, 5, false}}, 2, {1}},
        {"fewer than asked when no more may go",
         {{I, 7, false}, {S, 1, false}, {B, 1, false}},
         3,
         {0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback::choose_for_room(c.open, c.count), c.chosen) << c.name;
    }
}
