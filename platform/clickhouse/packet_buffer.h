#pragma once

// The receive side of a native-protocol connection, at either end: a buffer of the
// bytes received and not yet decoded, and the loop that decodes one packet from it.
// A decoder that runs out of bytes is run again from the packet's start once more
// have arrived, so decoders stay simple functions over a WireReader.

#include "platform/clickhouse/error.h"
#include "platform/clickhouse/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace clickhouse {

class PacketBuffer {
public:
    // The buffer starts at `initialBytes` and doubles up to `maxBytes` (each at least
    // one byte), beyond which a packet is taken as malformed rather than buffered
    // without end.
    PacketBuffer(std::size_t initialBytes, std::size_t maxBytes)
        : maxBytes_(std::max<std::size_t>(maxBytes, 1)),
          buffer_(std::min(std::max<std::size_t>(initialBytes, 1), maxBytes_)) {}

    // Whether bytes that arrived after the last decoded packet are waiting.
    bool HasPending() const noexcept { return begin_ != end_; }

    // Reads and decodes one packet. `decode(WireReader&)` returns a Result<T> and is
    // called on the bytes received so far, from the start of the packet. When it
    // leaves the reader in needMore, more bytes are received from `stream` and it is
    // called again from the start. Otherwise the bytes it read are consumed and its
    // result comes back as it is, unless the reader is malformed: then `close()` is
    // called and the result is Errc::malformedPacket. A failed receive calls `close()`
    // too and gives `receiveError(error_code)`; a packet that outgrows the buffer's
    // limit is malformedPacket.
    template <class F, class AsyncReadStream, class ReceiveError, class Close>
    auto Read(F& decode, AsyncReadStream& stream, ReceiveError receiveError, Close close)
        -> boost::asio::awaitable<std::invoke_result_t<F&, WireReader&>> {
        using R = std::invoke_result_t<F&, WireReader&>;
        for (;;) {
            WireReader reader(std::span<const std::uint8_t>(buffer_.data() + begin_, end_ - begin_));
            R result = decode(reader);
            switch (reader.Status()) {
                case ReadStatus::ok:
                    begin_ += reader.Position();
                    if (begin_ == end_) begin_ = end_ = 0;
                    co_return result;
                case ReadStatus::malformed:
                    close();
                    co_return R(Error(Errc::malformedPacket));
                case ReadStatus::needMore: break;
            }
            if (!makeRoom()) {
                close();
                co_return R(Error(Errc::malformedPacket, "packet larger than the receive buffer limit"));
            }
            auto [ec, received] = co_await stream.async_read_some(
                boost::asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) {
                R error(receiveError(ec));
                close();
                co_return error;
            }
            end_ += received;
        }
    }

private:
    // Moves the pending bytes to the front and grows a full buffer; false when it is
    // full at its limit.
    bool makeRoom() {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buffer_.size()) {
            if (buffer_.size() >= maxBytes_) return false;
            buffer_.resize(std::min(buffer_.size() * 2, maxBytes_));
        }
        return true;
    }

    std::size_t maxBytes_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace clickhouse
