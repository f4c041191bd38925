/*
 * Claims the port exclusively through a Winsock option wrapped as an Asio option type; deferring
 * accepts does nothing here.
 */
#include "platform/listener.h"

#include <winsock2.h>

namespace platform {

boost::system::error_code set_listener_exclusive(boost::asio::ip::tcp::acceptor& acceptor) {
    using exclusive_address_use =
        boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    boost::system::error_code ec;
    // Given ec, Asio reports a failure there instead of throwing.
    acceptor.set_option(exclusive_address_use(true), ec);
    return ec;
}

void defer_accept(boost::asio::ip::tcp::acceptor&) {}

}  // namespace platform
