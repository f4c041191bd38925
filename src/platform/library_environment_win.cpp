#include "platform/library_environment.h"

namespace platform {

// The Windows build's speech library uses its own thread pool, not OpenMP.
void settle_library_environment(char**) {}

}  // namespace platform
