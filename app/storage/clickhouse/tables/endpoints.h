#pragma once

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

}  // namespace storage
