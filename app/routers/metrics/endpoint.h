#pragma once

#include "app/storage/clickhouse/tables/endpoints.h"
#include "platform/http/request.h"
#include "platform/json/body_stream.h"
#include "platform/json/value.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace routers {

// Reads the first JSON value of `body` into `metric`; true when it filled the record.
// On false the record may hold some fields and is to be dropped.
boost::asio::awaitable<bool> DecodeEndpointMetric(json::BodyStream& body, storage::EndpointMetric& metric);

// The route handler for one measurement: the first JSON value of the request body
// becomes a new record, which is stored as one row. 400 when the body does not decode
// into a record (nothing stored), 500 when storing failed, 202 when it was stored;
// never a response value. Nothing else of the request is looked at.
boost::asio::awaitable<std::pair<std::optional<json::Value>, std::int64_t>> AddEndpointMetric(http::Request& request);

}  // namespace routers
