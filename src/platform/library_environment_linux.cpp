#include <unistd.h>

#include <cstdlib>

#include "platform/library_environment.h"

namespace platform {

void settle_library_environment(char** argv) {
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    if (policy != nullptr && *policy != '\0') {
        return;  // the user's choice, or ours from the start before
    }
    if (::setenv("OMP_WAIT_POLICY", "passive", 1) != 0) {
        return;
    }
    ::execv("/proc/self/exe", argv);
}

}  // namespace platform
