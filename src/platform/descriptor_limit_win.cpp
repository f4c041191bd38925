#include "platform/descriptor_limit.h"

namespace platform {

// Windows has no per-process soft limit on sockets and handles to raise.
size_t raise_descriptor_limit() {
    return 0;
}

}  // namespace platform
