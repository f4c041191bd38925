/*
 * Sorts connections by how much of a request they hold and picks those whose closing loses least;
 * it works on plain values and touches no socket.
 */
#include "loopback/room.h"

#include <algorithm>

namespace loopback {

Stage stage_of_unread(std::string_view unread) {
    if (unread.empty()) {
        return Stage::Idle;
    }
    return unread.find("\r\n\r\n") != std::string_view::npos ? Stage::Starting : Stage::Reading;
}

std::vector<size_t> choose_for_room(const std::vector<RoomCandidate>& open, size_t count) {
    std::vector<size_t> chosen;
    for (size_t i = 0; i < open.size(); ++i) {
        if (open[i].stage <= Stage::Reading && !open[i].claimed) {
            chosen.push_back(i);
        }
    }
    const auto less_useful = [&](size_t a, size_t b) {
        const RoomCandidate& x = open[a];
        const RoomCandidate& y = open[b];
        return x.stage != y.stage ? x.stage < y.stage : x.when < y.when;
    };
    // Clamped first, because partial_sort needs its middle within the range: with count 3 and one
    // candidate, one index comes back.
    count = std::min(count, chosen.size());
    std::partial_sort(chosen.begin(), chosen.begin() + static_cast<ptrdiff_t>(count), chosen.end(),
                      less_useful);
    chosen.resize(count);
    return chosen;
}

}  // namespace loopback
