#include "platform/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace platform {

boost::system::error_code set_listener_exclusive(boost::asio::ip::tcp::acceptor& acceptor) {
    // On Linux this never lets a second listener share the port.
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    return ec;
}

void defer_accept(boost::asio::ip::tcp::acceptor& acceptor) {
    const int defer_seconds = 1;
    (void)::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
                       sizeof defer_seconds);
}

}  // namespace platform
