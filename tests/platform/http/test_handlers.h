#pragma once

// Handlers that the server tests route to, and what they saw.

#include "platform/http/handler.h"
#include "platform/json/body_stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <vector>

namespace httptest {

struct BodyText {
    std::string bytes;
    boost::system::error_code error;
    bool ended = false;
};

// Reads the body to its end (or its first error).
inline boost::asio::awaitable<BodyText> ReadAll(json::BodyStream& body) {
    BodyText out;
    char chunk[4096];
    for (;;) {
        const auto r = co_await body.Read(chunk);
        out.bytes.append(chunk, r.size);
        if (r.error) {
            out.error = r.error;
            co_return out;
        }
        if (r.end) {
            out.ended = true;
            co_return out;
        }
    }
}

// Reads the way a JSON reader takes one object: reads into a buffer that starts at
// 512 bytes and grows, stopping at the first '}' with whatever the last read brought.
inline boost::asio::awaitable<BodyText> ReadObject(json::BodyStream& body) {
    BodyText out;
    std::vector<char> buffer(512);
    std::size_t used = 0;
    for (;;) {
        if (buffer.size() - used < 512) buffer.resize(buffer.size() * 2 + 512);
        const auto r = co_await body.Read(std::span<char>(buffer.data() + used, buffer.size() - used));
        const std::string_view got(buffer.data() + used, r.size);
        used += r.size;
        if (got.find('}') != std::string_view::npos) break;
        if (r.error) {
            out.error = r.error;
            break;
        }
        if (r.end) {
            out.ended = true;
            break;
        }
    }
    out.bytes.assign(buffer.data(), used);
    co_return out;
}

}  // namespace httptest
