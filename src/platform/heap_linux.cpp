/*
 * Under glibc, asks the allocator to trim its free memory; elsewhere does nothing.
 */
#include "platform/heap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace platform {

void release_free_heap() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace platform
