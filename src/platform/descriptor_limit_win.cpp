#include "platform/descriptor_limit.h"

namespace platform {

// Windows has no per-process soft limit on sockets and handles to raise.
size_t raise_descriptor_limit() {
    return 0;
}

size_t open_descriptor_count() {
    return 0;
}

void restore_started_descriptor_limit() {}

}  // namespace platform
