#pragma once
// Makes one chosen allocation of the calling thread fail with std::bad_alloc, to show that a
// path keeps its promise whatever allocation fails inside it. A test executable that uses it
// replaces the global operator new and delete: QWISP_REPLACE_GLOBAL_NEW() in exactly one of its
// files. Off, it costs one thread-local test per allocation.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace testsupport::alloc_fault {

inline thread_local long countdown = -1;  // allocations until the one that fails; -1: off
inline thread_local bool fired = false;

// The nth allocation of this thread from now on (1: the next) fails, once.
inline void fail_nth(long n) {
    countdown = n;
    fired = false;
}

// Turns it off; true when the failure came.
inline bool stop() {
    countdown = -1;
    return fired;
}

inline void* allocate(std::size_t n) {
    if (countdown > 0 && --countdown == 0) {
        countdown = -1;
        fired = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}

inline void* allocate_nothrow(std::size_t n) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace testsupport::alloc_fault

// Every plain form of new and delete, so that no pair mixes this allocator with another one
// (a sanitizer's, for one). The aligned forms keep the run time's own, as a pair.
#define QWISP_REPLACE_GLOBAL_NEW()                                        \
    void* operator new(std::size_t n) {                                   \
        return testsupport::alloc_fault::allocate(n);                     \
    }                                                                     \
    void* operator new[](std::size_t n) {                                 \
        return testsupport::alloc_fault::allocate(n);                     \
    }                                                                     \
    void* operator new(std::size_t n, const std::nothrow_t&) noexcept {   \
        return testsupport::alloc_fault::allocate_nothrow(n);             \
    }                                                                     \
    void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { \
        return testsupport::alloc_fault::allocate_nothrow(n);             \
    }                                                                     \
    void operator delete(void* p) noexcept {                              \
        std::free(p);                                                     \
    }                                                                     \
    void operator delete[](void* p) noexcept {                            \
        std::free(p);                                                     \
    }                                                                     \
    void operator delete(void* p, std::size_t) noexcept {                 \
        std::free(p);                                                     \
    }                                                                     \
    void operator delete[](void* p, std::size_t) noexcept {               \
        std::free(p);                                                     \
    }                                                                     \
    void operator delete(void* p, const std::nothrow_t&) noexcept {       \
        std::free(p);                                                     \
    }                                                                     \
    void operator delete[](void* p, const std::nothrow_t&) noexcept {     \
        std::free(p);                                                     \
    }                                                                     \
    static_assert(true, "")
