#include <algorithm>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include "loopback/core.h"
#include "loopback/descriptor_policy.h"
#include "loopback/room.h"
#include "loopback/session.h"
#include "platform/listener.h"
#include "support/app_log.h"
#include "support/barrier.h"

namespace loopback {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

const char* const kNoRoomText = "too many connections";

}  // namespace

// Opens, binds and listens; the error of the step that failed.
beast::error_code LoopbackServer::Core::listen(uint16_t on_port) {
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::address_v4::loopback(), on_port);
    acceptor.open(endpoint.protocol(), ec);
    // A restarted program binds at once; a second program never shares the port.
    if (!ec) {
        ec = platform::set_listener_exclusive(acceptor);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
#ifdef __linux__
    // A connection is handed over once its request's first bytes are in (or after a second):
    // a client between its connect and its request can then never be taken for an idle one.
    if (!ec) {
        const int defer_seconds = 1;
        (void)::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
                           sizeof defer_seconds);
    }
#endif
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    return ec;
}

// The acceptor's handlers hold no owner of the core: one still queued when the context stops
// would keep the core, and with it the context, alive for ever.
void LoopbackServer::Core::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        try {
            on_accept(ec, std::move(socket));
        } catch (...) {
            // The next accept must not be lost.
            pause_accepting(support::exception_text(std::current_exception()));
        }
    });
}

void LoopbackServer::Core::on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) {
        return;
    }
    if (ec) {
        accept_failures.fetch_add(1, std::memory_order_relaxed);
        if (ec == net::error::connection_aborted) {
            accept();  // that client gave up; the next one may be waiting
            return;
        }
        // Out of descriptors (or memory) the failed connection stays queued: retrying at once
        // would spin. Where many are open, closing the least useful one gives one back for it;
        // else the spare descriptor lets the waiting connection hear why it is not served.
        std::vector<std::shared_ptr<Session>> making_room;
        {
            std::lock_guard g(m);
            if (sessions.size() > kMinConnections) {
                making_room = claim_for_room(1, nullptr);
            }
        }
        const bool room_made = !making_room.empty();
        close_for_room(making_room);
        if (!room_made) {
            // The system refuses an accept for want of a descriptor even when no connection
            // waits: then the next try waits for one.
            switch (answer_with_spare_descriptor()) {
                case SpareUse::Answered:
                    accept();
                    return;
                case SpareUse::NoneWaiting:
                    acceptor.async_wait(tcp::acceptor::wait_read,
                                        [this](beast::error_code wait_ec) {
                                            if (!wait_ec && !stopping && acceptor.is_open()) {
                                                accept();
                                            }
                                        });
                    return;
                case SpareUse::NoSpare:
                    break;
            }
        }
        pause_accepting(ec.message());
        return;
    }
    const auto [short_of_descriptors, cap] =
        connection_cap(limits, descriptor_limit, static_cast<size_t>(socket.native_handle()));
    if (short_of_descriptors) {
        const auto now = std::chrono::steady_clock::now();
        if (!last_shortage || now - *last_shortage >= kTroubleEpisodeGap) {
            support::log_warn(kTarget, "Few descriptors left: keeping at most " +
                                           std::to_string(cap) + " connections for now");
        }
        last_shortage = now;
    }
    auto* strand = socket.get_executor().target<Strand>();
    auto session = std::make_shared<Session>(
        std::move(socket), strand != nullptr ? *strand : Strand(ioc.get_executor()),
        shared_from_this());
    session->take_early_bytes();
    // Owners taken under the lock are dropped after it: a last owner's destructor takes it.
    std::vector<std::shared_ptr<Session>> making_room;
    bool admitted = false;
    {
        std::lock_guard g(m);
        if (!stopping) {
            sessions.emplace(session.get(), session);
            const size_t over = sessions.size() > cap ? sessions.size() - cap : 0;
            making_room = claim_for_room(over, session.get());
            admitted = over == 0 || !making_room.empty();
            if (!admitted) {
                sessions.erase(session.get());
                refused.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    close_for_room(making_room);
    if (admitted) {
        arm_sweep();
        if (limits.on_admitted) {
            limits.on_admitted();
        }
        session->start();
    } else if (!stopping) {  // one accepted as shutdown began just closes
        session->refuse(kNoRoomText);
    }
    making_room.clear();
    session.reset();  // a refused connection closes here
    accept();
}

// Under m: up to count connections, least useful first, claimed for closing; an empty owner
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
    for (auto& [raw, weak] : sessions) {
        if (raw != spare) {
            const Stage stage = raw->stage();
            open.push_back({stage, stage == Stage::Idle ? raw->idle_since() : raw->deadline(),
                            raw->claimed()});
            raws.push_back(raw);
        }
    }
    for (size_t i : choose_for_room(open, count)) {
        auto s = sessions[raws[i]].lock();
        if (!s || s->claim_for_closing()) {
            claimed.push_back(std::move(s));
        }
    }
    return claimed;
}

// Outside m: a last owner's destructor takes it.
void LoopbackServer::Core::close_for_room(std::vector<std::shared_ptr<Session>>& claimed) {
    for (auto& s : claimed) {
        closed_for_room.fetch_add(1, std::memory_order_relaxed);
        if (s) {
            s->close_for_room();
        }
    }
    claimed.clear();
}

// cause: why the accept failed, written once when such trouble starts.
void LoopbackServer::Core::pause_accepting(std::string_view cause) {
    const auto now = std::chrono::steady_clock::now();
    if (!last_accept_failure || now - *last_accept_failure >= kTroubleEpisodeGap) {
        support::log_warn(kTarget, "Not accepting connections for now: " + std::string(cause));
    }
    last_accept_failure = now;
    accept_paused = true;
    accept_pause.expires_after(limits.accept_pause);
    accept_pause.async_wait([this](beast::error_code) {
        if (!accept_paused || stopping || !acceptor.is_open()) {
            return;
        }
        accept_paused = false;
        keep_spare_descriptor();
        accept();
    });
}

void LoopbackServer::Core::forget(Session* s) {
    {
        std::lock_guard g(m);
        sessions.erase(s);
        all_closed.notify_all();
    }
    // A closed connection gave a descriptor back: try the queued ones now.
    net::post(accept_strand, [core = weak_from_this()] {
        if (auto self = core.lock(); self && self->accept_paused) {
            self->accept_pause.cancel();
        }
    });
}

}  // namespace loopback
