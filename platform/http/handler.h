#pragma once

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace http {

// A handler of the server: called once per request on the connection's own task.
// Any exception out of it is a fault: no reply, the connection closed, a log line.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace http
