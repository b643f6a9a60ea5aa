#pragma once

// A TCP relay on 127.0.0.1: every connection to the listening port is forwarded byte
// for byte to a target port on 127.0.0.1. Tests of the service's fixed port put one
// on 9440 in front of the real server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

class TcpRelay {
public:
    TcpRelay(std::uint16_t listenPort, std::uint16_t targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    bool Listening() const noexcept { return listening_; }
    const std::string& Error() const noexcept { return error_; }
    std::uint16_t Port() const noexcept { return port_; }
    std::size_t Accepted() const noexcept { return accepted_.load(); }

private:
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> pipe(boost::asio::ip::tcp::socket client);

    std::uint16_t targetPort_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    bool listening_ = false;
    std::string error_;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

}  // namespace testsupport
