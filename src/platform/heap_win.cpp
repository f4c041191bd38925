#include "platform/heap.h"

namespace platform {

// The process heap returns its free blocks to the system by itself.
void release_free_heap() {}

}  // namespace platform
