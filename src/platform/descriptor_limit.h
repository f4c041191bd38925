#pragma once
// The process's limit on open descriptors (files, sockets). Desktop sessions start programs with
// a soft limit of 1,024, far below the hard one; a server that keeps many connections raises it.
#include <cstddef>

namespace platform {

// Raises the soft limit to the hard one (later calls change nothing) and returns the soft limit
// now in force; 0 where the system has no such limit.
size_t raise_descriptor_limit();

}  // namespace platform
