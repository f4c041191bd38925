#pragma once
// The listening socket and its accept loop: hands each connection to the core to be admitted,
// and when the process runs out of descriptors pauses, makes room, or answers the waiting
// connection with the spare descriptor. Internal to the module.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "loopback/server.h"
#include "platform/spare_descriptor.h"

namespace loopback {

using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

class Listener {
  public:
    using tcp = boost::asio::ip::tcp;

    // Takes the spare descriptor. Its handlers run on strand.
    Listener(boost::asio::io_context& ioc, IoStrand strand, LoopbackServer::Core& core,
             const ServerLimits& limits, size_t descriptor_limit);

    // Before the I/O threads run: opens, binds and listens; the error of the step that failed.
    boost::beast::error_code listen(uint16_t port);
    tcp::endpoint local_endpoint(boost::beast::error_code& ec) const {
        return acceptor_.local_endpoint(ec);
    }
    intptr_t native_handle() { return static_cast<intptr_t>(acceptor_.native_handle()); }

    // These two post onto the strand.
    void start();
    // Shutdown: no connection is accepted after this.
    void close();
    // On the strand: a closed connection gave a descriptor back, the queued ones are tried now.
    void connection_closed();

    uint64_t accept_failures() const { return accept_failures_.load(); }
    uint64_t unavailable() const { return unavailable_.load(); }

  private:
    enum class SpareUse { Answered, NoneWaiting, NoSpare };

    bool closing() const;
    void accept();
    void on_accept(boost::beast::error_code ec, tcp::socket socket);
    void on_accept_failure(const boost::beast::error_code& ec);
    // The cap on connections for one just accepted on handle; warns when descriptors run short.
    size_t connection_cap_for(size_t handle);
    void accept_when_one_waits();
    void pause_accepting(std::string_view cause);
    SpareUse answer_with_spare_descriptor();

    boost::asio::io_context& ioc_;
    IoStrand strand_;
    LoopbackServer::Core& core_;
    const ServerLimits& limits_;
    const size_t descriptor_limit_;  // 0: none
    tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
    bool paused_ = false;
    // Out of descriptors with nothing to close, this one is given up for a moment to accept the
    // waiting connection and answer it 503.
    platform::SpareDescriptor spare_;
    // When accepting last failed, descriptors were last found short, and a connection was last
    // answered with the spare one: a warning is written when such trouble starts, not every
    // time it recurs.
    std::optional<std::chrono::steady_clock::time_point> last_accept_failure_;
    std::optional<std::chrono::steady_clock::time_point> last_shortage_;
    std::optional<std::chrono::steady_clock::time_point> last_unavailable_;
    std::atomic<uint64_t> accept_failures_{0};
    std::atomic<uint64_t> unavailable_{0};
};

}  // namespace loopback
