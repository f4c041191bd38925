#pragma once
// The one way to start a thread. Every thread the program starts:
// - has a name the debugger and the system's thread list show (Linux keeps its first 15 bytes);
// - runs its entry under the one exception barrier (support/barrier.h): what escapes fn is
//   logged as "thread <name> failed: <its text>" and the thread ends, never the program;
// - is joined by its owner: the Thread object joins when it is destroyed or assigned over.
// Use:
//   auto started = support::start_thread("capture", [this] { run(); });
//   if (!started) { return support::err(started.error()); }  // e.g. "starting thread capture: …"
//   thread_ = std::move(*started);                           // joined in ~Thread or join()
// A thread is never detached while it holds a reference to something it does not own: a
// thread that may outlive its owner's wait holds only shared ownership (a std::shared_ptr).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "support/result.h"

namespace support {

class Thread {
  public:
    Thread() noexcept;
    Thread(Thread&& other) noexcept;
    // Joins the thread this one held before taking other's.
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // True until joined (or released); a default Thread holds none.
    bool joinable() const noexcept;
    // Waits for the thread's end; nothing when it holds none. Never call it on the thread itself
    // (see is_current).
    void join() noexcept;
    // True when called on this thread itself: its last owner may be the thread, which then
    // cannot wait for its own end and calls release instead.
    bool is_current() const noexcept;
    // Lets the thread run on to its end without an owner. Only for a thread whose entry holds
    // nothing but shared ownership (what it uses stays alive through its own std::shared_ptr),
    // such as a thread that is its own last owner.
    void release() noexcept;

    struct Native;

  private:
    explicit Thread(std::unique_ptr<Native> native) noexcept;
    std::unique_ptr<Native> native_;
    friend Result<Thread> start_thread(std::string name, std::function<void()> fn,
                                       std::size_t stack_bytes);
};

// Starts fn on a new thread named name. stack_bytes 0: the system's default stack. The error is
// "starting thread <name>: <the system's reason>" when no thread can be had.
Result<Thread> start_thread(std::string name, std::function<void()> fn,
                            std::size_t stack_bytes = 0);

// Names the calling thread for debuggers (the back end is thread_name_<os>.cpp).
void name_this_thread(const std::string& name) noexcept;

}  // namespace support
