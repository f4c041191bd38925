/*
 * Raises the soft limit on open files to the hard limit and reports the limit in force; 0 means it
 * could not be read or, on Windows, that there is none.
 */
#include "support/descriptor_limit.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace support {

#ifdef _WIN32

// Windows sockets and handles have no per-process soft limit to raise.
size_t raise_descriptor_limit() {
    return 0;
}

size_t descriptor_limit() {
    return 0;
}

#else

namespace {

// An unlimited value becomes the largest size_t, so a plain comparison still works.
size_t as_size(rlim_t v) {
    return v == RLIM_INFINITY ? static_cast<size_t>(-1) : static_cast<size_t>(v);
}

}  // namespace

size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A refused raise is no error: limit keeps the old soft value.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return as_size(limit.rlim_cur);
}

size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    return as_size(limit.rlim_cur);
}

#endif

}  // namespace support
