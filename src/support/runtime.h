#pragma once
// The process-wide async run time: an Asio thread pool created on first use.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>

namespace support {

boost::asio::thread_pool& runtime();
// Runs fn on the pool; nothing waits for it. An exception that leaves fn is logged to the
// application log, and the pool goes on; a caller that owes a reply catches its own first.
void spawn(std::function<void()> fn);
// Runs fn on the pool after the delay; nothing waits for it (exceptions as for spawn).
void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

}  // namespace support
