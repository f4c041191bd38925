/*
 * Checks that a loopback port held by one listener refuses a second, and that closing the first
 * frees it.
 */
#include "platform/listener.h"

#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

boost::system::error_code listen_on(tcp::acceptor& a, uint16_t port) {
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) {
        // Runs between open and bind: the option needs an open socket and must be set before the
        // address is claimed.
        ec = platform::set_listener_exclusive(a);
    }
    if (!ec) {
        a.bind(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    }
    if (!ec) {
        a.listen(net::socket_base::max_listen_connections, ec);
    }
    return ec;
}

TEST(Listener, ASecondListenerOnThePortIsRefusedAndTheFirstReleasesIt) {
    net::io_context ioc;
    tcp::acceptor first(ioc), second(ioc), third(ioc);
    // Port 0 lets the system pick a free port.
    ASSERT_FALSE(listen_on(first, 0));
    const uint16_t port = first.local_endpoint().port();
    EXPECT_TRUE(listen_on(second, port));
    first.close();
    EXPECT_FALSE(listen_on(third, port));
}

}  // namespace
