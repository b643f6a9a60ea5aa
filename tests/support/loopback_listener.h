#pragma once

// The listening socket every test server here starts from.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace testsupport {

// Opens `acceptor` on 127.0.0.1:port (0 picks a free port), with address reuse so that
// a fixed port freed by an earlier test is taken at once, and starts listening.
boost::system::error_code ListenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

}  // namespace testsupport
