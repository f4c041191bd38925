#pragma once
// Handing the allocator's free memory back to the system.

namespace platform {
// Returns to the system what freed blocks left in the allocator's free lists, where the allocator
// keeps them for good; does nothing where it gives them back itself.
void release_free_heap();
}  // namespace platform
