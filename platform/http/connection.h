#pragma once

#include "platform/http/handler.h"
#include "platform/http/mux.h"
#include "platform/http/settings.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>

namespace http {

// Who answers a connection's requests: the handler when there is one, else the table.
struct Responder {
    const Handler* handler = nullptr;
    const ServeMux* mux = nullptr;
};

// Serves the requests of one connected stream, one after the other, until the peer or
// the server ends it. The coroutine must run on the stream's own executor, which
// must run one handler at a time (a strand, or a context of one thread). `responder`
// and `settings` must outlive it; `remoteAddress` is the sender's "host:port" for the
// requests and the log. Sockets of the two kinds below are served: TCP, and local ones
// (for example one end of a socket pair).
template <class Socket>
boost::asio::awaitable<void> ServeConnection(Socket socket, Responder responder,
                                             const ServerSettings& settings,
                                             std::string remoteAddress);

extern template boost::asio::awaitable<void> ServeConnection(
    boost::asio::ip::tcp::socket, Responder, const ServerSettings&, std::string);
extern template boost::asio::awaitable<void> ServeConnection(
    boost::asio::local::stream_protocol::socket, Responder, const ServerSettings&, std::string);

}  // namespace http
