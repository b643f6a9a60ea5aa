#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string_view>

namespace http {

// How a handler shapes its reply. The server sends the reply after the handler returns.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // Header fields of the reply; changes after WriteHeader have no effect.
    virtual boost::beast::http::fields& Header() = 0;

    // Sets the status. Only the first final status counts. A status from 100 to 199
    // other than 101 goes out as an interim reply and a final status is still due.
    // A status outside 100..999 is a fault (an exception naming the code).
    virtual void WriteHeader(std::int64_t status) = 0;

    // Appends body bytes, writing status 200 first when no status was written. Fails
    // when the status allows no body (101, 204, 304) or the connection is gone.
    virtual boost::system::error_code Write(std::string_view bytes) = 0;
};

}  // namespace http
