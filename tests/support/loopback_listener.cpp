/*
 * Opens, binds and listens on one acceptor step by step; the first failure skips the remaining
 * steps and is returned.
 */
#include "tests/support/loopback_listener.h"

namespace testsupport {

boost::system::error_code ListenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    // Has to come before bind, which is what the option influences.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace testsupport
