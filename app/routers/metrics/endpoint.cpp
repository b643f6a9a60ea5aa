#include "app/routers/metrics/endpoint.h"

#include "app/storage/clickhouse/tables/endpoints.h"
#include "platform/json/decode.h"

#include <utility>

namespace routers {
namespace {

using storage::EndpointMetric;

// The record's JSON form, in field order.
constexpr json::Field kEndpointMetricFields[] = {
    json::Bind<&EndpointMetric::Timestamp>("timestamp"),
    json::Bind<&EndpointMetric::Service>("service"),
    json::Bind<&EndpointMetric::Endpoint>("endpoint"),
    json::Bind<&EndpointMetric::StatusCode>("status_code"),
    json::Bind<&EndpointMetric::ResponseTime>("response_time"),
    json::Bind<&EndpointMetric::Method>("method"),
};

}  // namespace

boost::asio::awaitable<bool> DecodeEndpointMetric(json::BodyStream& body, EndpointMetric& metric) {
    const json::DecodeResult result = co_await json::DecodeFirstValue(body, kEndpointMetricFields, metric);
    co_return result.ok();
}

boost::asio::awaitable<std::pair<std::optional<json::Value>, std::int64_t>> AddEndpointMetric(http::Request& request) {
    storage::EndpointMetric metric;
    // The awaited values are named first: g++ 12 mishandles a co_await inside a condition.
    if (const bool decoded = co_await DecodeEndpointMetric(*request.body, metric); !decoded) {
        co_return std::pair{std::optional<json::Value>{}, std::int64_t{400}};
    }
    // The record goes over by value. The insert runs on the database client's own
    // executor, so it ends by itself even when the sender has gone away meanwhile.
    if (const auto stored = co_await storage::AddEndpointMetric(std::move(metric)); !stored) {
        co_return std::pair{std::optional<json::Value>{}, std::int64_t{500}};
    }
    co_return std::pair{std::optional<json::Value>{}, std::int64_t{202}};
}

}  // namespace routers
