#include "support/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>

#include "support/barrier.h"

namespace support {

namespace {

const char* const kTarget = "app_lib::runtime";

}  // namespace

boost::asio::thread_pool& runtime() {
    // Deliberately never destroyed: tasks may still run while the process exits.
    static auto* pool =
        new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

// A task that throws loses its own work, never the pool's thread or the program.
void spawn(std::function<void()> fn) {
    boost::asio::post(runtime(), [fn = std::move(fn)] { run_guarded(kTarget, "task", fn); });
}

void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime(), delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) {
        run_guarded(kTarget, "timed task", fn);
    });
}

}  // namespace support
