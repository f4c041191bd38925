#include "platform/descriptor_limit.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>

namespace platform {

namespace {

// The soft limit before the first raise; RLIM_INFINITY until then.
std::atomic<rlim_t> g_started{RLIM_INFINITY};

}  // namespace

// Only system calls: this runs in children between fork and exec.
void restore_started_descriptor_limit() {
    const rlim_t started = g_started.load(std::memory_order_relaxed);
    rlimit limit{};
    if (started == RLIM_INFINITY || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur == started) {
        return;
    }
    limit.rlim_cur = started;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    static std::once_flag once;
    std::call_once(once, [&] {
        g_started.store(limit.rlim_cur, std::memory_order_relaxed);
        // Children that GLib and WebKit start (web processes, the URL opener) are forked.
        ::pthread_atfork(nullptr, nullptr, [] { restore_started_descriptor_limit(); });
    });
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(-1)
                                           : static_cast<size_t>(limit.rlim_cur);
}

size_t open_descriptor_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;  // without the directory's own
}

}  // namespace platform
