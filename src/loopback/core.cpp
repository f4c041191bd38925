/*
 * Decides which connections stay open when there are too many, and keeps the counts that report
 * it. A new connection enters sessions_ first; if that exceeds the cap, others are claimed under
 * m_ and closed once the lock is released. The map holds weak pointers, so it keeps no connection
 * alive: a session's entry goes when its destructor calls forget, which takes m_ and then tells
 * the listener that a descriptor is free.
 */
#include "loopback/core.h"

#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "loopback/descriptor_policy.h"
#include "loopback/room.h"
#include "loopback/session.h"

namespace loopback {

namespace net = boost::asio;

namespace {

const char* const kNoRoomText = "too many connections";

}  // namespace

void LoopbackServer::Core::admit(tcp::socket socket, size_t cap) {
    auto* strand = socket.get_executor().target<Strand>();
    auto session = std::make_shared<Session>(
        std::move(socket), strand != nullptr ? *strand : Strand(ioc_.get_executor()),
        shared_from_this());
    session->take_early_bytes();
    // Owners taken under the lock are dropped after it: a last owner's destructor takes it.
    std::vector<std::shared_ptr<Session>> making_room;
    // Stays false when shutdown has begun, so such a connection is neither started nor refused
    // with a text.
    bool admitted = false;
    {
        std::lock_guard g(m_);
        if (!stopping_) {
            sessions_.emplace(session.get(), session);
            // The new connection is already counted. With cap 8 and 20 in the map, over is 12; a
            // single successful claim is still enough to admit, so the count may stay above a cap
            // that has just dropped.
            const size_t over = sessions_.size() > cap ? sessions_.size() - cap : 0;
            making_room = claim_for_room(over, session.get());
            admitted = over == 0 || !making_room.empty();
            if (!admitted) {
                // Taken out at once so that a refused connection counts towards neither the cap
                // nor the statistics; the later erase in forget then finds nothing.
                sessions_.erase(session.get());
                refused_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    close_for_room(making_room);
    if (admitted) {
        arm_sweep();
        if (limits_.on_admitted) {
            limits_.on_admitted();
        }
        session->start();
    } else if (!stopping_) {  // one accepted as shutdown began just closes
        session->refuse(kNoRoomText);
    }
    making_room.clear();
    session.reset();  // a refused connection closes here
}

bool LoopbackServer::Core::make_room_for_descriptor() {
    std::vector<std::shared_ptr<Session>> making_room;
    {
        std::lock_guard g(m_);
        // With 8 open nothing is closed and the listener must fall back on its spare descriptor;
        // with 9, one may be claimed.
        if (sessions_.size() > kMinConnections) {
            making_room = claim_for_room(1, nullptr);
        }
    }
    // Read before close_for_room, which empties the vector.
    const bool room_made = !making_room.empty();
    close_for_room(making_room);
    return room_made;
}

// Under m_: up to count connections, least useful first, claimed for closing; an empty owner
// stands for one already going away, which makes room by itself. The spare one (a connection
// just accepted) is never taken.
std::vector<std::shared_ptr<Session>> LoopbackServer::Core::claim_for_room(size_t count,
                                                                           const Session* spare) {
    std::vector<std::shared_ptr<Session>> claimed;
    if (count == 0) {
        return claimed;
    }
    std::vector<RoomCandidate> open;
    std::vector<Session*> raws;
    for (auto& [raw, weak] : sessions_) {
        if (raw != spare) {
            const Stage stage = raw->stage();
            open.push_back({stage, stage == Stage::Idle ? raw->idle_since() : raw->deadline(),
                            raw->claimed()});
            raws.push_back(raw);
        }
    }
    for (size_t i : choose_for_room(open, count)) {
        // The lock fails when the last owner is gone but the destructor still waits for m_ in
        // forget; until then the raw key remains usable here.
        auto s = sessions_[raws[i]].lock();
        if (!s || s->claim_for_closing()) {
            claimed.push_back(std::move(s));
        }
    }
    return claimed;
}

// Outside m_: a last owner's destructor takes it.
void LoopbackServer::Core::close_for_room(std::vector<std::shared_ptr<Session>>& claimed) {
    for (auto& s : claimed) {
        closed_for_room_.fetch_add(1, std::memory_order_relaxed);
        if (s) {
            s->close_for_room();
        }
    }
    claimed.clear();
}

void LoopbackServer::Core::forget(Session* s) {
    {
        std::lock_guard g(m_);
        sessions_.erase(s);
        all_closed_.notify_all();
    }
    // A closed connection gave a descriptor back.
    net::post(accept_strand_, [core = weak_from_this()] {
        // The queued task holds no owner, so it cannot prolong the core's life. If accepting is
        // paused, this call ends the pause early.
        if (auto self = core.lock()) {
            self->listener_.connection_closed();
        }
    });
}

ServerStats LoopbackServer::Core::stats() const {
    ServerStats s;
    {
        // Only the connection counts are taken together; the counters below are read after the
        // lock and may be slightly newer.
        std::lock_guard g(m_);
        s.open_connections = sessions_.size();
        for (const auto& [raw, weak] : sessions_) {
            s.idle_connections += raw->stage() == Stage::Idle ? 1 : 0;
            s.reading_connections += raw->stage() == Stage::Reading ? 1 : 0;
        }
    }
    s.max_connections = limits_.max_connections;
    s.accept_failures = listener_.accept_failures();
    s.closed_for_room = closed_for_room_.load();
    s.refused = refused_.load();
    s.unavailable = listener_.unavailable();
    s.sweeps = sweeps_.load();
    s.stopping = stopping_.load();
    return s;
}

}  // namespace loopback
