/*
 * Runs a Boost.Asio relay on one background thread. The constructor opens the listener and, only
 * if that works, queues an accept coroutine and starts the thread. Each accepted socket then gets
 * its own coroutine, which connects to the target and copies both directions at once. I/O errors
 * arrive as values through as_tuple and end the copy or the coroutine.
 */
#include "tests/support/tcp_relay.h"

#include "tests/support/loopback_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace testsupport {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// End of stream and read errors both arrive as readError. Only the sending side of `to` is then
// shut down, so a peer that has finished sending can still receive the reply through the opposite
// copy.
asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
        if (readError) break;
        auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), as_tuple(use_awaitable));
        if (writeError) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t listenPort, std::uint16_t targetPort) : targetPort_(targetPort), acceptor_(io_) {
    if (const boost::system::error_code ec = ListenOnLoopback(acceptor_, listenPort)) {
        error_ = ec.message();
        return;
    }
    port_ = acceptor_.local_endpoint().port();
    listening_ = true;
    // The accept loop is queued before run() starts, because run() returns at once when it finds
    // no work.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

TcpRelay::~TcpRelay() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> TcpRelay::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
        if (ec) co_return;
        accepted_.fetch_add(1);
        asio::co_spawn(io_, pipe(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> TcpRelay::pipe(tcp::socket client) {
    tcp::socket server(io_);
    auto [ec] = co_await server.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), targetPort_),
                                             as_tuple(use_awaitable));
    if (ec) co_return;
    using namespace asio::experimental::awaitable_operators;
    co_await (copy(client, server) && copy(server, client));
}

}  // namespace testsupport
