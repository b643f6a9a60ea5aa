#pragma once

// A byte stream that carries native-protocol packets, usable from either end: the
// server side of an accepted TLS connection, or a plain TCP connection to a server.
// Packets are decoded from a PacketBuffer.
//
// Threading: one coroutine at a time uses a stream, and the stream's executor (that
// of its lowest layer) must be a strand or a single-threaded io_context that the
// coroutine runs on: the deadline's timer completes there, beside nothing else.
//
// Failures: every I/O failure closes the transport; a closed stream fails every further
// operation at once.

#include "platform/clickhouse/error.h"
#include "platform/clickhouse/packet_buffer.h"
#include "platform/clickhouse/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace clickhouse {

// Sizes of a packet stream's receive buffer: it starts small and doubles up to the
// limit, beyond which a packet is taken as malformed rather than buffered without end.
struct PacketStreamLimits {
    std::size_t initialBufferBytes = 16 * 1024;
    std::size_t maxPacketBytes = std::size_t{64} << 20;
};

template <class Stream>
class PacketStream : public std::enable_shared_from_this<PacketStream<Stream>> {
    struct Private {};

public:
    using Clock = std::chrono::steady_clock;

    // The stream is built from `args`; it shares the executor of its lowest layer with
    // the deadline's timer.
    template <class... Args>
    static std::shared_ptr<PacketStream> Create(PacketStreamLimits limits, Args&&... args) {
        return std::make_shared<PacketStream>(Private{}, limits, std::forward<Args>(args)...);
    }

    template <class... Args>
    PacketStream(Private, PacketStreamLimits limits, Args&&... args)
        : stream_(std::forward<Args>(args)...),
          timer_(stream_.lowest_layer().get_executor()),
          buffer_(limits.initialBufferBytes, limits.maxPacketBytes) {}

    PacketStream(const PacketStream&) = delete;
    PacketStream& operator=(const PacketStream&) = delete;
    ~PacketStream() { Close(); }

    // The transport itself, for its handshake and its addresses.
    Stream& Transport() noexcept { return stream_; }

    // Reads and decodes one packet. `decode(WireReader&)` returns a Result<T> and sees
    // the bytes received so far, from the start of the packet. When it leaves the
    // reader in needMore, more bytes are received and it is called again from the
    // start; malformed gives Errc::malformedPacket and closes the transport. Otherwise
    // the bytes it read are consumed and its result comes back as it is.
    template <class F>
    auto ReadPacket(F decode) -> boost::asio::awaitable<std::invoke_result_t<F&, WireReader&>> {
        using R = std::invoke_result_t<F&, WireReader&>;
        if (closed_) co_return R(closedError());
        co_return co_await buffer_.Read(
            decode, stream_, [this](const boost::system::error_code& ec) { return ioError(ec); }, [this] { Close(); });
    }

    // Writes the whole buffer.
    boost::asio::awaitable<Result<void>> Write(std::string_view bytes) {
        if (closed_) co_return closedError();
        auto [ec, written] = co_await boost::asio::async_write(
            stream_, boost::asio::buffer(bytes.data(), bytes.size()), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec || written != bytes.size()) {
            Error error = ec ? ioError(ec) : Error(boost::asio::error::eof, "short write");
            Close();
            co_return error;
        }
        co_return Result<void>{};
    }

    // From `after` from now on, pending and later operations fail with `onExpiry` and
    // the transport is closed. Setting another deadline replaces this one.
    void SetDeadline(Clock::duration after, Errc onExpiry) {
        ClearDeadline();
        deadlineError_ = onExpiry;
        timer_.expires_after(after);
        timer_.async_wait([weak = this->weak_from_this(), generation = generation_](boost::system::error_code ec) {
            if (ec) return;
            std::shared_ptr<PacketStream> self = weak.lock();
            // A deadline lifted or replaced since it was armed has no say any more.
            if (!self || self->generation_ != generation) return;
            self->expired_ = true;
            self->Close();
        });
    }

    void ClearDeadline() {
        ++generation_;
        timer_.cancel();
    }

    // Closes the transport at once (no TLS close_notify); pending operations end with
    // an error.
    void Close() noexcept {
        closed_ = true;
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
    }

    bool IsClosed() const noexcept { return closed_; }

    // Whether bytes that arrived after the last decoded packet are waiting.
    bool HasBuffered() const noexcept { return buffer_.HasPending(); }

private:
    Error closedError() const { return expired_ ? Error(deadlineError_) : Error(Errc::connectionClosed); }

    Error ioError(const boost::system::error_code& ec) const {
        if (expired_) return Error(deadlineError_);
        if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
            return Error(Errc::connectionClosed, ec.message());
        }
        return Error(ec);
    }

    Stream stream_;
    boost::asio::steady_timer timer_;
    PacketBuffer buffer_;
    std::uint64_t generation_ = 0;
    Errc deadlineError_ = Errc::readTimeout;
    bool expired_ = false;
    bool closed_ = false;
};

}  // namespace clickhouse
