#pragma once

// One TLS connection to a ClickHouse server, opened and greeted, for one exchange at a
// time.
//
// Threading: a ServerConnection is used by one coroutine at a time, and that coroutine
// must run on a strand (or a single-threaded io_context): the deadline's timer
// completes on the executor of the coroutine that armed it, and the strand keeps it
// from running beside the coroutine's own I/O. Client::Run gives every operation a
// strand of its own; code that uses a lease runs inside Client::Run.
//
// Failures: every I/O failure closes the transport. A closed connection fails every
// further operation at once (Errc::connectionClosed) and is never put back to idle.

#include "platform/clickhouse/error.h"
#include "platform/clickhouse/packet_buffer.h"
#include "platform/clickhouse/packets.h"
#include "platform/clickhouse/settings.h"
#include "platform/clickhouse/wire.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace clickhouse {

template <class T>
using awaitable = boost::asio::awaitable<T>;

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
public:
    using Clock = std::chrono::steady_clock;
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // Opens one server connection: resolve, TCP connect and TLS handshake within
    // settings.dialTimeout (each address, and each endpoint it resolves to, tried in
    // order; the last failure is returned), then the hello within
    // settings.helloTimeout, then the addendum when the negotiated revision has one.
    // On failure nothing stays open and the error of the failed step comes back
    // unchanged: a server exception from the hello, or Errc / asio / TLS codes.
    // `ioExecutor` owns the sockets; the coroutine that awaits this must run on a
    // strand (see above). `tls` must outlive the connection.
    static awaitable<Result<std::shared_ptr<ServerConnection>>> Open(boost::asio::any_io_executor ioExecutor,
                                                                      boost::asio::ssl::context& tls,
                                                                      const Settings& settings);

    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;
    ~ServerConnection();

    // The protocol revision both sides speak: min(client, server), or the client's own
    // when the server answered the hello with EndOfStream. Every revision-gated field
    // on this connection follows it.
    std::uint64_t Revision() const noexcept { return revision_; }
    // The server's hello; all empty when it answered with EndOfStream.
    const ServerInfo& Server() const noexcept { return server_; }
    // The local end of the TCP connection as "address:port", IPv6 in brackets.
    const std::string& LocalAddress() const noexcept { return localAddress_; }
    // When the TLS handshake ended: the connection's age counts from here.
    Clock::time_point OpenedAt() const noexcept { return openedAt_; }

    // Writes the whole buffer (one write call; a short write is an error).
    awaitable<Result<void>> Write(std::string_view bytes);

    // Reads and decodes one packet. `decode(WireReader&)` returns a Result<T> and is
    // called on the bytes received so far, from the start of the packet. When it
    // leaves the reader in needMore, more bytes are received and it is called again
    // from the start; malformed gives Errc::malformedPacket and closes the connection.
    // Otherwise the bytes it read are consumed and its result returned as it is (an
    // error the decoder returns does not close the connection by itself). The buffer
    // is bounded by settings.maxPacketBytes; a packet larger than that is malformed.
    template <class F>
    auto ReadPacket(F decode) -> awaitable<std::invoke_result_t<F&, WireReader&>>;

    // A point in time at which pending and later reads and writes fail with
    // `onExpiry` and the transport is closed. One deadline at a time; setting another
    // replaces it. ClearDeadline lifts it.
    void SetDeadline(Clock::time_point when, Errc onExpiry);
    void ClearDeadline();

    // Closes the TCP socket at once (no TLS close_notify); pending operations end with
    // an error.
    void Close() noexcept;
    bool IsClosed() const noexcept { return closed_; }

    // The test before reuse: the connection is open, nothing the server sent is
    // waiting in the client's buffers, and a non-blocking one-byte peek on the raw
    // socket beneath TLS finds nothing (no byte, no end of stream, no error). Sends
    // nothing and waits for nothing.
    bool PassesReuseTest() noexcept;

    // The raw TLS stream, for tests and diagnostics.
    Stream& TlsStream() noexcept { return *stream_; }

private:
    struct Private {};

public:
    ServerConnection(Private, boost::asio::any_io_executor ioExecutor, boost::asio::ssl::context& tls,
                     const Settings& settings);

private:
    awaitable<Result<void>> dial(const Settings& settings);
    awaitable<Result<void>> hello(const Settings& settings);
    awaitable<Result<void>> beforeIo();
    void armDeadline(const boost::asio::any_io_executor& executor);
    Error ioError(const boost::system::error_code& ec);

    boost::asio::any_io_executor ioExecutor_;
    boost::asio::ssl::context& tls_;
    std::optional<Stream> stream_;
    std::optional<boost::asio::ip::tcp::resolver> resolver_;

    std::uint64_t revision_ = 0;
    ServerInfo server_;
    std::string localAddress_;
    Clock::time_point openedAt_{};
    bool closed_ = false;

    PacketBuffer buffer_;

    // The deadline: armed lazily by the first operation after SetDeadline, so that the
    // timer completes on that operation's executor. `generation_` tells a timer that
    // fired for an older deadline from the current one.
    boost::asio::steady_timer timer_;
    std::optional<Clock::time_point> deadline_;
    Errc deadlineError_ = Errc::readTimeout;
    Errc expiredError_ = Errc::readTimeout;
    std::atomic<std::uint64_t> generation_{0};
    bool armed_ = false;
    bool expired_ = false;
};

// ---------------------------------------------------------------------------------------

template <class F>
auto ServerConnection::ReadPacket(F decode) -> awaitable<std::invoke_result_t<F&, WireReader&>> {
    using R = std::invoke_result_t<F&, WireReader&>;
    if (Result<void> ready = co_await beforeIo(); !ready) {
        co_return R(ready.error());
    }
    co_return co_await buffer_.Read(
        decode, *stream_, [this](const boost::system::error_code& ec) { return ioError(ec); }, [this] { Close(); });
}

}  // namespace clickhouse
