#pragma once
// Which open connections are closed to make room for a new one. A pure rule over what each
// connection is doing, so that every case can be checked on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace loopback {

// What a connection is doing, in the order in which connections are closed to make room.
enum class Stage : uint8_t {
    Idle,      // nothing of a request yet: new and silent, kept alive after a reply, or ending
    Reading,   // a request arriving: its header, or its body after the guards let it through
    Starting,  // accepted and not yet looked at, or its request's header is in and not yet read
    Busy,      // the request handled or answered
};

// What bytes the server holds of a request not yet read make its connection: nothing, the
// start of a header, or a whole header (up to its blank line).
Stage stage_of_unread(std::string_view unread);

struct RoomCandidate {
    Stage stage;
    int64_t when;  // Idle: since when; Reading: the request's deadline
    bool claimed;  // already taken for closing by another new connection
};

// Up to count of the open connections, least useful first, as indices into open: the one idle
// longest, then the request furthest behind its deadline. A connection whose request's header is
// in, or whose request is handled or answered, is never taken, nor one already claimed.
std::vector<size_t> choose_for_room(const std::vector<RoomCandidate>& open, size_t count);

}  // namespace loopback
