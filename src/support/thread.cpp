/*
 * Runs a function on a named POSIX thread whose handle joins it when destroyed or assigned over.
 * start_thread packs the name and function into a heap Entry for run_entry, which names the new
 * thread and then calls the function through run_guarded. On the owner's side a null native_ means
 * no thread is held; join and release both reset it, so a thread is joined or detached only once.
 */
#include "support/thread.h"

#include <pthread.h>

#include <cstring>
#include <string>
#include <utility>

#include "support/barrier.h"

namespace support {

namespace {

const char* const kTarget = "app_lib::thread";

struct Entry {
    std::string name;
    std::function<void()> fn;
};

void* run_entry(void* p) {
    // Takes over the Entry, which is freed when this function returns.
    std::unique_ptr<Entry> entry(static_cast<Entry*>(p));
    name_this_thread(entry->name);
    (void)run_guarded(kTarget, "thread " + entry->name, entry->fn);
    return nullptr;
}

}  // namespace

// POSIX threads on both targets (mingw-w64 is built with its POSIX thread model): one call that
// takes a stack size.
struct Thread::Native {
    pthread_t id;
};

Thread::Thread() noexcept = default;

Thread::Thread(std::unique_ptr<Native> native) noexcept : native_(std::move(native)) {}

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        native_ = std::move(other.native_);
    }
    return *this;
}

Thread::~Thread() {
    join();
}

bool Thread::joinable() const noexcept {
    return native_ != nullptr;
}

void Thread::join() noexcept {
    if (native_) {
        pthread_join(native_->id, nullptr);
        native_.reset();
    }
}

bool Thread::is_current() const noexcept {
    return native_ && pthread_equal(native_->id, pthread_self()) != 0;
}

void Thread::release() noexcept {
    if (native_) {
        pthread_detach(native_->id);
        native_.reset();
    }
}

Result<Thread> start_thread(std::string name, std::function<void()> fn, std::size_t stack_bytes) {
    // Built first, because name is moved into the entry next.
    std::string failed = "starting thread " + name + ": ";
    auto entry = std::make_unique<Entry>(Entry{std::move(name), std::move(fn)});
    auto native = std::make_unique<Thread::Native>();
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        return err(failed + std::strerror(rc));
    }
    if (stack_bytes != 0) {
        rc = pthread_attr_setstacksize(&attr, stack_bytes);
    }
    // A refused stack size skips creation and is reported through the same rc check below.
    if (rc == 0) {
        // entry stays owned here until creation succeeds, so a failure frees it.
        rc = pthread_create(&native->id, &attr, run_entry, entry.get());
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return err(failed + std::strerror(rc));
    }
    (void)entry.release();  // the thread owns it now
    return Thread(std::move(native));
}

}  // namespace support
