#include "app/routers/metrics/endpoint.h"
#include "app/storage/clickhouse/client.h"
#include "platform/http/handler.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/url.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/log/duration.h"
#include "platform/log/logger.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace {

// What a route handler gives back: its response value (absent for a bare status) and
// the HTTP status code.
template <typename V>
using RouteResult = std::pair<std::optional<V>, std::int64_t>;

template <typename V>
concept JsonEncodable = requires(const V& v) {
    { json::Encode(v) } -> std::same_as<boost::system::result<std::string>>;
};

template <typename T>
struct routeValueOf {};
template <typename V>
struct routeValueOf<boost::asio::awaitable<RouteResult<V>>> {
    using type = V;
};

// A route handler: takes the request and yields (response value, status). It never sees
// the response writer, so its results are all that shape the reply.
template <typename F>
concept RouteHandler = std::invocable<const F&, http::Request&> && requires {
    typename routeValueOf<std::invoke_result_t<const F&, http::Request&>>::type;
} && JsonEncodable<typename routeValueOf<std::invoke_result_t<const F&, http::Request&>>::type>;

template <typename Clock, typename F>
boost::asio::awaitable<void> serveRoute(std::shared_ptr<const F> f, http::ResponseWriter& w, http::Request& r) {
    const auto start = Clock::now();
    auto [response, status] = co_await (*f)(r);
    if (response.has_value()) {
        std::string data;
        if (auto encoded = json::Encode(*response)) {
            data = std::move(*encoded);
        } else {
            // The reason stays out of the log: the sender gets nothing but the 500.
            logx::Print("Error marshalling response");
            status = 500;
        }
        w.WriteHeader(status);
        // A refused body (a status without one, a connection gone) changes nothing here.
        (void)w.Write(data);
    } else {
        w.WriteHeader(status);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    logx::Printf("{} {} {}", http::UrlText(r), status, logx::DurationText(elapsed));
}

// Turns a route handler into a handler of the HTTP server that writes the status, the
// response value as JSON when there is one, and one access line per request. The
// elapsed time is read from `Clock`, a monotonic clock so that wall-clock steps do not
// distort it. Faults from the route handler or the response writer pass through.
template <typename Clock = std::chrono::steady_clock, RouteHandler F>
http::Handler handlerWrapper(F f) {
    // Shared, not copied per request: the coroutine may outlive the copy of the
    // handler that the server happened to call.
    auto route = std::make_shared<const F>(std::move(f));
    return [route](http::ResponseWriter& w, http::Request& r) { return serveRoute<Clock>(route, w, r); };
}

}  // namespace

#ifndef QUORVANE_NO_MAIN
int main() {
    // The database connection comes first and is waited for: until it is decided,
    // nothing listens on the service's port. A failed attempt leaves the handle empty
    // and the service runs on, answering every well-formed measurement with 500.
    storage::Connect();

    http::Handle("/api/v1/metrics/endpoint", handlerWrapper(&routers::AddEndpointMetric));

    logx::Print("Server started");
    const boost::system::error_code reason = http::ListenAndServe(":1239");

    // Serving only ends on a failure (the port could not be opened, or accepting
    // failed for good): say why, and do not report it as success.
    logx::Printf("Serving ended: {}", reason.message());
    return 1;
}
#endif
