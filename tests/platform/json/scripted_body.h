#pragma once

// A body stream for tests that hands out chosen chunks and records what was asked of it.

#include "platform/json/body_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace json::testing {

// One chunk of a scripted body. A read gives at most what it asks for; the end or the
// error of a chunk comes together with the chunk's last byte (or alone, for a chunk
// without bytes).
struct Chunk {
    std::string bytes;
    bool end = false;
    boost::system::error_code error;
};

class ScriptedBody final : public BodyStream {
public:
    explicit ScriptedBody(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

    // A body of `bytes` that fills every read as far as it can, ending with the last byte.
    static ScriptedBody Filling(std::string bytes) { return ScriptedBody({Chunk{std::move(bytes), true, {}}}); }

    boost::asio::awaitable<ReadResult> Read(std::span<char> into) override {
        requested_.push_back(into.size());
        ReadResult result;
        if (next_ == chunks_.size()) {
            result.end = true;  // past the script: the body has ended
            co_return result;
        }
        Chunk& chunk = chunks_[next_];
        const std::size_t n = std::min(into.size(), chunk.bytes.size() - offset_);
        if (n != 0) {
            std::memcpy(into.data(), chunk.bytes.data() + offset_, n);
        }
        offset_ += n;
        delivered_ += n;
        result.size = n;
        if (offset_ == chunk.bytes.size()) {
            result.end = chunk.end;
            result.error = chunk.error;
            ++next_;
            offset_ = 0;
        }
        co_return result;
    }

    // The size asked for by each read, in order.
    const std::vector<std::size_t>& Requested() const { return requested_; }
    std::size_t Reads() const { return requested_.size(); }
    std::size_t Delivered() const { return delivered_; }

private:
    std::vector<Chunk> chunks_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;
    std::size_t delivered_ = 0;
    std::vector<std::size_t> requested_;
};

// Runs an awaitable to its end on a private io_context and gives its value.
template <class T>
T RunAwaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    std::optional<T> value;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
        failure = e;
        value = std::move(v);
    });
    context.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*value);
}

// The same bytes cut into chunks of `size` bytes, the last of them with the end.
inline std::vector<Chunk> CutInto(const std::string& bytes, std::size_t size) {
    std::vector<Chunk> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        chunks.push_back(Chunk{bytes.substr(at, size), false, {}});
    }
    if (chunks.empty()) {
        chunks.push_back(Chunk{});
    }
    chunks.back().end = true;
    return chunks;
}

}  // namespace json::testing
