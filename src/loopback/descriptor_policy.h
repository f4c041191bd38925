#pragma once
// How many connections the server keeps for the descriptors it may use, so that the rest of the
// program keeps its own. Internal to the module.
#include <cstddef>
#include <optional>
#include <string>

#include "loopback/server.h"

namespace loopback {

// Far more than the mod ever opens; keeps a flood of idle connections from using up descriptors.
inline constexpr size_t kMaxConnections = 512;
// Enough for the mod (polls, a relayed call, the voice routes) when descriptors are short.
inline constexpr size_t kMinConnections = 8;
inline constexpr size_t kMinReserve = 32;
// Below this descriptor limit the program cannot keep the mod's connections beside its window.
inline constexpr size_t kLowDescriptorLimit = 64;

// Fills in the reserve and the connection bound that limits leave to the server, from the
// descriptor limit (0: none) and the descriptors open now.
void choose_connection_limits(ServerLimits& limits, size_t descriptor_limit);

struct ConnectionCap {
    bool short_of_descriptors = false;
    size_t cap = 0;  // the most connections to keep now
};
// For a connection just accepted on descriptor handle.
ConnectionCap connection_cap(const ServerLimits& limits, size_t descriptor_limit, size_t handle);

// The warning for a descriptor limit too low for this program; none when it is not.
std::optional<std::string> low_descriptor_limit_warning(size_t descriptor_limit);

}  // namespace loopback
