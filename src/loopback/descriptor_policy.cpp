#include "loopback/descriptor_policy.h"

#include <algorithm>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "loopback/core.h"
#include "loopback/session.h"
#include "platform/descriptor_limit.h"
#include "support/app_log.h"

namespace loopback {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

const char* const kNoDescriptorText =
    "out of descriptors: the descriptor limit is too low for this program";

}  // namespace

void choose_connection_limits(ServerLimits& limits, size_t descriptor_limit) {
    const size_t fd_limit = descriptor_limit;
    if (fd_limit != 0 && limits.descriptor_reserve == 0) {
        limits.descriptor_reserve = std::max(kMinReserve, fd_limit / 4);
    }
    if (limits.max_connections == 0) {
        // What is left beside the descriptors open now and the reserve.
        const size_t taken = platform::open_descriptor_count() + limits.descriptor_reserve;
        limits.max_connections = fd_limit == 0
                                     ? kMaxConnections
                                     : std::clamp<size_t>(fd_limit > taken ? fd_limit - taken : 0,
                                                          kMinConnections, kMaxConnections);
    }
}

ConnectionCap connection_cap(const ServerLimits& limits, size_t descriptor_limit, size_t handle) {
    // Descriptors are handed out lowest first: one numbered inside the reserve means that
    // fewer than the reserve are left for the rest of the program.
    const bool short_of_descriptors =
        descriptor_limit != 0 && handle + limits.descriptor_reserve >= descriptor_limit;
    const size_t cap = short_of_descriptors ? std::min(limits.max_connections, kMinConnections)
                                            : limits.max_connections;
    return {short_of_descriptors, cap};
}

std::optional<std::string> low_descriptor_limit_warning(size_t descriptor_limit) {
    const size_t fd_limit = descriptor_limit;
    if (fd_limit == 0 || fd_limit >= kLowDescriptorLimit) {
        return std::nullopt;
    }
    return "The descriptor limit (" + std::to_string(fd_limit) +
           ") is too low for this program: the mod's connections may be refused. Raise it to at "
           "least " +
           std::to_string(kLowDescriptorLimit) + " (ulimit -n)";
}

LoopbackServer::Core::~Core() {
#ifndef _WIN32
    if (spare_descriptor >= 0) {
        ::close(spare_descriptor);
    }
#endif
}

// Out of descriptors with no connection to close: the spare one is given up to accept the
// waiting connection, which is answered 503, and taken again. NoSpare when there was none to
// give up, or it could not be taken again (the rest of the program took it first).
LoopbackServer::Core::SpareUse LoopbackServer::Core::answer_with_spare_descriptor() {
#ifdef _WIN32
    return SpareUse::NoSpare;
#else
    if (spare_descriptor < 0) {
        return SpareUse::NoSpare;
    }
    ::close(spare_descriptor);
    spare_descriptor = -1;
    beast::error_code ec;
    tcp::socket socket(ioc);
    acceptor.non_blocking(true, ec);
    if (!ec) {
        acceptor.accept(socket, ec);
    }
    beast::error_code ignored;
    acceptor.non_blocking(false, ignored);
    if (!ec) {
        unavailable.fetch_add(1, std::memory_order_relaxed);
        answer_unavailable(socket, kNoDescriptorText);
        const auto now = std::chrono::steady_clock::now();
        if (!last_unavailable || now - *last_unavailable >= kTroubleEpisodeGap) {
            support::log_warn(kTarget,
                              "Out of descriptors: new connections are answered 503 for "
                              "now. The descriptor limit (" +
                                  std::to_string(descriptor_limit) +
                                  ") is too low for this program");
        }
        last_unavailable = now;
    }
    keep_spare_descriptor();
    if (spare_descriptor < 0) {
        return SpareUse::NoSpare;
    }
    return ec ? SpareUse::NoneWaiting : SpareUse::Answered;
#endif
}

void LoopbackServer::Core::keep_spare_descriptor() {
#ifndef _WIN32
    if (spare_descriptor < 0) {
        spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
#endif
}

}  // namespace loopback
