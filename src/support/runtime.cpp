#include "support/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>

namespace support {

boost::asio::thread_pool& runtime() {
    // Deliberately never destroyed: tasks may still run while the process exits.
    static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

void spawn(std::function<void()> fn) { boost::asio::post(runtime(), std::move(fn)); }

void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime(), delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
}

}  // namespace support
