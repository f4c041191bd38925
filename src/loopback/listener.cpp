#include "loopback/listener.h"

#include <boost/asio/post.hpp>
#include <memory>
#include <string>

#include "loopback/core.h"
#include "loopback/descriptor_policy.h"
#include "loopback/session.h"
#include "platform/listener.h"
#include "support/app_log.h"
#include "support/barrier.h"

namespace loopback {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

const char* const kNoDescriptorText =
    "out of descriptors: the descriptor limit is too low for this program";

}  // namespace

Listener::Listener(net::io_context& ioc, IoStrand strand, LoopbackServer::Core& core,
                   const ServerLimits& limits, size_t descriptor_limit)
    : ioc_(ioc),
      strand_(std::move(strand)),
      core_(core),
      limits_(limits),
      descriptor_limit_(descriptor_limit),
      acceptor_(strand_),
      pause_(strand_) {
    spare_.take();
}

beast::error_code Listener::listen(uint16_t port) {
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol(), ec);
    // A restarted program binds at once; a second program never shares the port.
    if (!ec) {
        ec = platform::set_listener_exclusive(acceptor_);
    }
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        platform::defer_accept(acceptor_);
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    return ec;
}

void Listener::start() {
    net::post(strand_, [this] { accept(); });
}

void Listener::close() {
    net::post(strand_, [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        pause_.cancel();
    });
}

void Listener::connection_closed() {
    if (paused_) {
        pause_.cancel();
    }
}

bool Listener::closing() const {
    return core_.stopping() || !acceptor_.is_open();
}

// The acceptor's handlers hold no owner of the core: one still queued when the context stops
// would keep the core, and with it the context, alive for ever.
void Listener::accept() {
    acceptor_.async_accept(
        net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
            try {
                on_accept(ec, std::move(socket));
            } catch (...) {
                // The next accept must not be lost.
                pause_accepting(support::exception_text(std::current_exception()));
            }
        });
}

void Listener::on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) {
        return;
    }
    if (ec) {
        on_accept_failure(ec);
        return;
    }
    const size_t cap = connection_cap_for(static_cast<size_t>(socket.native_handle()));
    core_.admit(std::move(socket), cap);
    accept();
}

void Listener::on_accept_failure(const beast::error_code& ec) {
    accept_failures_.fetch_add(1, std::memory_order_relaxed);
    if (ec == net::error::connection_aborted) {
        accept();  // that client gave up; the next one may be waiting
        return;
    }
    // Out of descriptors (or memory) the failed connection stays queued: retrying at once
    // would spin. Where many are open, closing the least useful one gives one back for it;
    // else the spare descriptor lets the waiting connection hear why it is not served.
    if (!core_.make_room_for_descriptor()) {
        switch (answer_with_spare_descriptor()) {
            case SpareUse::Answered:
                accept();
                return;
            case SpareUse::NoneWaiting:
                accept_when_one_waits();
                return;
            case SpareUse::NoSpare:
                break;
        }
    }
    pause_accepting(ec.message());
}

size_t Listener::connection_cap_for(size_t handle) {
    const auto [short_of_descriptors, cap] = connection_cap(limits_, descriptor_limit_, handle);
    if (short_of_descriptors) {
        const auto now = std::chrono::steady_clock::now();
        if (!last_shortage_ || now - *last_shortage_ >= kTroubleEpisodeGap) {
            support::log_warn(kTarget, "Few descriptors left: keeping at most " +
                                           std::to_string(cap) + " connections for now");
        }
        last_shortage_ = now;
    }
    return cap;
}

// The system refuses an accept for want of a descriptor even when no connection waits: then
// the next try waits for one.
void Listener::accept_when_one_waits() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code wait_ec) {
        if (!wait_ec && !closing()) {
            accept();
        }
    });
}

// cause: why the accept failed, written once when such trouble starts.
void Listener::pause_accepting(std::string_view cause) {
    const auto now = std::chrono::steady_clock::now();
    if (!last_accept_failure_ || now - *last_accept_failure_ >= kTroubleEpisodeGap) {
        support::log_warn(kTarget, "Not accepting connections for now: " + std::string(cause));
    }
    last_accept_failure_ = now;
    paused_ = true;
    pause_.expires_after(limits_.accept_pause);
    pause_.async_wait([this](beast::error_code) {
        if (!paused_ || closing()) {
            return;
        }
        paused_ = false;
        spare_.take();
        accept();
    });
}

// Out of descriptors with no connection to close: the spare one is given up to accept the
// waiting connection, which is answered 503, and taken again. NoSpare when there was none to
// give up, or it could not be taken again (the rest of the program took it first).
Listener::SpareUse Listener::answer_with_spare_descriptor() {
    if (!spare_.held()) {
        return SpareUse::NoSpare;
    }
    spare_.give_up();
    beast::error_code ec;
    tcp::socket socket(ioc_);
    acceptor_.non_blocking(true, ec);
    if (!ec) {
        acceptor_.accept(socket, ec);
    }
    beast::error_code ignored;
    acceptor_.non_blocking(false, ignored);
    if (!ec) {
        unavailable_.fetch_add(1, std::memory_order_relaxed);
        answer_unavailable(socket, kNoDescriptorText);
        const auto now = std::chrono::steady_clock::now();
        if (!last_unavailable_ || now - *last_unavailable_ >= kTroubleEpisodeGap) {
            support::log_warn(kTarget,
                              "Out of descriptors: new connections are answered 503 for "
                              "now. The descriptor limit (" +
                                  std::to_string(descriptor_limit_) +
                                  ") is too low for this program");
        }
        last_unavailable_ = now;
    }
    spare_.take();
    if (!spare_.held()) {
        return SpareUse::NoSpare;
    }
    return ec ? SpareUse::NoneWaiting : SpareUse::Answered;
}

}  // namespace loopback
