#pragma once

#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A table of routes by path. A pattern is a path beginning with "/" and is matched
// whole: the request path must need no cleaning and equal it segment for segment after
// percent-decoding, so "%65" matches "e" while an escaped slash stays inside its segment.
// Requests that match no route get the table's own answers: a redirect to the cleaned
// path, 404, or 400 for the target "*".
class ServeMux {
public:
    // Adds a route; refuses a pattern that does not begin with "/" or is already there.
    // Safe while serving, though routes are meant to be registered before.
    boost::system::error_code Handle(std::string_view pattern, Handler handler);

    // Answers the request itself and returns null, or returns the route's handler,
    // which stays valid for the life of the table.
    const Handler* Route(ResponseWriter& w, const Request& r) const;

    // Route, then the route's handler: the table as a handler of its own.
    boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

private:
    struct route {
        std::vector<std::string> segments;  // decoded
        Handler handler;
    };

    const Handler* match(std::string_view path) const;

    mutable std::shared_mutex mutex_;
    std::deque<route> routes_;
};

// The process's table, used by a server made without a handler.
ServeMux& DefaultServeMux();

// Adds a route to the process's table.
boost::system::error_code Handle(std::string_view pattern, Handler handler);

// Whether a request path is not in its canonical form: not beginning with "/", repeated
// slashes, "." or ".." segments (escapes not decoded).
bool PathNeedsCleaning(std::string_view path);

// The canonical form: repeated slashes collapsed, "." dropped, ".." resolved against
// the segment before it (never above the root), a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace http
