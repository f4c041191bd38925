#pragma once
// The loopback listener's socket option: a restarted program can bind while the old one's closed
// connections linger, and no second program can ever listen on the same port (it would take half
// of the requests). Windows's SO_REUSEADDR would allow that second listener, so it gets its own.
#include <boost/asio/ip/tcp.hpp>

namespace platform {

// Call between open and bind.
boost::system::error_code set_listener_exclusive(boost::asio::ip::tcp::acceptor& acceptor);

// Where the system can, a connection is handed over only once its request's first bytes are in
// (or after a second): a client between its connect and its request can then never be taken for
// an idle one. Elsewhere nothing changes. Call before listen.
void defer_accept(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace platform
