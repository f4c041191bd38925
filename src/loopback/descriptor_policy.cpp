#include "loopback/descriptor_policy.h"

#include <algorithm>

#include "platform/descriptor_limit.h"

namespace loopback {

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

}  // namespace loopback
