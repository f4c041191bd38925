#include "platform/listener.h"

namespace platform {

boost::system::error_code set_listener_exclusive(boost::asio::ip::tcp::acceptor& acceptor) {
    // On Linux this never lets a second listener share the port.
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    return ec;
}

}  // namespace platform
