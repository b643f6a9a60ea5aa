#pragma once

#include "platform/clickhouse/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace storage {

// One measurement of one call to an HTTP endpoint. A plain value: a new record is all
// zero, and its fields in this order are the row that goes to the table `endpoints`.
struct EndpointMetric {
    std::int64_t Timestamp = 0;
    std::string Service;
    std::string Endpoint;
    std::int64_t StatusCode = 0;
    std::int64_t ResponseTime = 0;
    std::string Method;
};

// Stores the record as one row of the table `endpoints` through the process-wide
// client: one INSERT, one row, the six fields in order. Success means the server
// acknowledged the insert with its end of stream. An empty handle fails at once with
// no traffic; every client error comes back unchanged. Nothing is logged or retried,
// and the insert runs to its end even when the awaiting caller is cancelled.
boost::asio::awaitable<clickhouse::Result<void>> AddEndpointMetric(EndpointMetric metric);

}  // namespace storage
