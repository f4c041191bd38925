#include <pthread.h>

#include <string>

#include "support/thread.h"

namespace support {

void name_this_thread(const std::string& name) noexcept {
    // The kernel keeps 15 bytes of a thread's name and refuses a longer one.
    const std::string shown = name.substr(0, 15);
    (void)pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace support
