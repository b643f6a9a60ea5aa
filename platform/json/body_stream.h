#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>

namespace json {

// What one read of a byte stream gave: some bytes (possibly none), and possibly the
// end of the stream or an error together with them.
struct ReadResult {
    std::size_t size = 0;
    bool end = false;
    boost::system::error_code error;
};

// A source of bytes that the reader pulls from, such as an HTTP request body.
class BodyStream {
public:
    virtual ~BodyStream() = default;

    // Reads at most into.size() bytes into `into`. A read that gives no bytes gives
    // the end or an error.
    virtual boost::asio::awaitable<ReadResult> Read(std::span<char> into) = 0;
};

}  // namespace json
