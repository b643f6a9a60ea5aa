/*
 * Builds a TLS connection in two timed stages, then guards its reads and writes with one shared
 * deadline. Open runs dial and then hello, and hello already goes through the same Write and
 * ReadPacket that callers use later. Those two pass through beforeIo, which refuses a closed
 * connection and starts the timer if a deadline is waiting for one. When the timer fires it
 * records the expiry and closes the socket, so the pending operation ends and ioError can report
 * the timeout in place of the socket's own code. Neither closed_ nor expired_ is ever set back, so
 * a failed connection has to be replaced.
 */
#include "platform/clickhouse/connection.h"

#include "platform/clickhouse/address.h"
#include "platform/clickhouse/protocol.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace clickhouse {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// First size of a connection's receive buffer; it doubles up to maxPacketBytes.
constexpr std::size_t initialReceiveBuffer = 16 * 1024;

// The quota key of the addendum: always empty.
constexpr std::string_view emptyQuotaKey{"\0", 1};

// Parses the text without any lookup: an IPv4 or IPv6 literal gives true, a host name fails to
// parse and gives false.
bool isIpLiteral(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

boost::system::error_code setSocketOptions(tcp::socket& socket, const Settings& settings) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) return ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) return ec;
    const int fd = socket.native_handle();
    const int idle = static_cast<int>(settings.keepAliveIdle.count());
    const int interval = static_cast<int>(settings.keepAliveInterval.count());
    const int probes = settings.keepAliveProbes;
#if defined(TCP_KEEPIDLE)
    const int idleOption = TCP_KEEPIDLE;
#else
    const int idleOption = TCP_KEEPALIVE;
#endif
    // The chain stops at the first call that fails, so errno below still belongs to that call.
    if (::setsockopt(fd, IPPROTO_TCP, idleOption, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        return {errno, boost::system::system_category()};
    }
    return {};
}

// What the server may answer to the hello.
struct HelloAnswer {
    bool endOfStream = false;
    ServerInfo info;
};

// Runs again from the first byte whenever more input arrives, so it keeps no state between calls.
// The malformedPacket returned after a failed read also covers a packet that is merely incomplete;
// ReadPacket checks the reader's status before it uses this result.
Result<HelloAnswer> decodeHelloAnswer(WireReader& reader) {
    std::uint64_t code = 0;
    if (!reader.VarUInt(code)) return Error(Errc::malformedPacket);
    HelloAnswer answer;
    switch (code) {
        case server_packet::hello:
            if (!ReadServerHello(reader, answer.info)) return Error(Errc::malformedPacket);
            return answer;
        case server_packet::exception: {
            ServerException exception;
            if (!ReadServerException(reader, exception)) return Error(Errc::malformedPacket);
            return Error(std::move(exception));
        }
        case server_packet::endOfStream:
            answer.endOfStream = true;
            return answer;
        default:
            return Error(Errc::unexpectedPacket, fmt::format("packet {} in answer to the hello", code));
    }
}

}  // namespace

// No I/O happens here. stream_ stays empty until dial fills it, and beforeIo refuses reads and
// writes until then.
ServerConnection::ServerConnection(Private, asio::any_io_executor ioExecutor, asio::ssl::context& tls,
                                   const Settings& settings)
    : ioExecutor_(ioExecutor),
      tls_(tls),
      buffer_(initialReceiveBuffer, settings.maxPacketBytes),
      timer_(ioExecutor) {}

ServerConnection::~ServerConnection() { Close(); }

awaitable<Result<std::shared_ptr<ServerConnection>>> ServerConnection::Open(asio::any_io_executor ioExecutor,
                                                                             asio::ssl::context& tls,
                                                                             const Settings& settings) {
    // The connection has to be owned by a shared_ptr: armDeadline takes weak_from_this(), which
    // would be empty otherwise, and the timer would then find nothing to close.
    auto connection = std::make_shared<ServerConnection>(Private{}, ioExecutor, tls, settings);
    if (Result<void> dialed = co_await connection->dial(settings); !dialed) {
        connection->Close();
        co_return dialed.error();
    }
    if (Result<void> greeted = co_await connection->hello(settings); !greeted) {
        connection->Close();
        co_return greeted.error();
    }
    co_return connection;
}

awaitable<Result<void>> ServerConnection::dial(const Settings& settings) {
    SetDeadline(Clock::now() + settings.dialTimeout, Errc::dialTimeout);
    // dial works on the resolver and the socket directly and never passes beforeIo, so it has to
    // arm its own deadline.
    armDeadline(co_await asio::this_coro::executor);
    // This error is what comes back when the address list is empty; otherwise later failures
    // overwrite it.
    Error last(asio::error::invalid_argument, "no server address");
    for (const std::string& address : settings.addresses) {
        const std::optional<HostPort> split = SplitHostPort(address);
        if (!split) {
            last = Error(asio::error::invalid_argument, fmt::format("not a host:port address: {}", address));
            continue;
        }
        const HostPort& target = *split;
        // The resolver is a member rather than a local so that Close, called by the timer, can
        // cancel a lookup in progress.
        resolver_.emplace(ioExecutor_);
        auto [resolveError, endpoints] =
            co_await resolver_->async_resolve(target.host, target.port, as_tuple(use_awaitable));
        resolver_.reset();
        // Expiry is tested after each wait and before the result is looked at. The cancelled step
        // would otherwise pass for an ordinary failure of this address and the loop would go on to
        // the next one after the time is up.
        if (expired_) break;
        if (resolveError) {
            last = Error(resolveError, target.host);
            continue;
        }
        for (const auto& entry : endpoints) {
            // Each endpoint gets a fresh stream, because neither the TLS state nor the socket of a
            // failed attempt can be used for another handshake.
            stream_.emplace(ioExecutor_, tls_);
            tcp::socket& socket = stream_->next_layer();
            boost::system::error_code ec;
            socket.open(entry.endpoint().protocol(), ec);
            if (!ec) {
                std::tie(ec) = co_await socket.async_connect(entry.endpoint(), as_tuple(use_awaitable));
            }
            if (expired_) break;
            if (!ec) ec = setSocketOptions(socket, settings);
            if (!ec) {
                // SNI carries names only, never an address literal.
                if (!isIpLiteral(target.host) &&
                    SSL_set_tlsext_host_name(stream_->native_handle(), target.host.c_str()) != 1) {
                    ec = asio::error::invalid_argument;
                }
            }
            // Both verification settings must precede the handshake, which is when the certificate
            // is checked. The name compared is the configured host, not the endpoint it resolved
            // to.
            if (!ec) stream_->set_verify_mode(asio::ssl::verify_peer, ec);
            if (!ec) stream_->set_verify_callback(asio::ssl::host_name_verification(target.host), ec);
            if (!ec) {
                std::tie(ec) = co_await stream_->async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
            }
            if (expired_) break;
            if (ec) {
                last = Error(ec, EndpointText(entry.endpoint()));
                boost::system::error_code ignored;
                // Only the socket is closed here. Close() would set closed_ for good, and a later
                // endpoint that succeeded would still be refused by beforeIo.
                socket.close(ignored);
                continue;
            }
            openedAt_ = Clock::now();
            // A failure to read the local endpoint does not fail the dial; localAddress_ just
            // stays empty.
            boost::system::error_code localError;
            const tcp::endpoint local = socket.local_endpoint(localError);
            if (!localError) localAddress_ = EndpointText(local);
            ClearDeadline();
            co_return Result<void>{};
        }
        if (expired_) break;
    }
    // The expiry replaces whatever an earlier address left in last. If the first address was
    // refused and the second ran out of time, the caller gets dialTimeout, not the refusal.
    if (expired_) last = Error(expiredError_);
    ClearDeadline();
    co_return last;
}

awaitable<Result<void>> ServerConnection::hello(const Settings& settings) {
    SetDeadline(Clock::now() + settings.helloTimeout, Errc::helloTimeout);
    std::string packet;
    WireWriter writer(packet);
    WriteClientHello(writer, settings.database, settings.user, settings.password);
    if (Result<void> written = co_await Write(packet); !written) {
        co_return written.error();
    }
    Result<HelloAnswer> answer = co_await ReadPacket(decodeHelloAnswer);
    ClearDeadline();
    if (!answer) co_return answer.error();

    // Without a server hello there is no revision to compare and no time zone to look up, so this
    // branch skips both checks.
    if (answer->endOfStream) {
        revision_ = clientRevision;
    } else {
        const ServerInfo& info = answer->info;
        if (info.revision < minimumServerRevision) {
            co_return Error(Errc::revisionTooOld, fmt::format("server revision {}", info.revision));
        }
        // The time zone is checked only for servers whose revision includes it; an older one would
        // fail here over a name it does not send.
        if (info.revision >= revision::withServerTimeZone &&
            !IsKnownTimeZone(info.timeZone, settings.timeZoneDatabase)) {
            co_return Error(Errc::unknownTimeZone, info.timeZone);
        }
        revision_ = std::min(info.revision, clientRevision);
        // info refers to the object moved from here, so this has to stay after its last use.
        server_ = std::move(answer->info);
    }
    // The choice depends on the negotiated revision, so it must follow both branches above. No
    // answer is read for the addendum.
    if (revision_ >= revision::withAddendum) {
        if (Result<void> written = co_await Write(emptyQuotaKey); !written) {
            co_return written.error();
        }
    }
    co_return Result<void>{};
}

// Every Write and ReadPacket starts here. A connection closed by its deadline keeps reporting that
// deadline's error: after an insertTimeout, a later write gives insertTimeout again rather than
// connectionClosed.
awaitable<Result<void>> ServerConnection::beforeIo() {
    if (closed_ || !stream_) {
        co_return expired_ ? Error(expiredError_) : Error(Errc::connectionClosed);
    }
    armDeadline(co_await asio::this_coro::executor);
    co_return Result<void>{};
}

// The caller's bytes are not copied here and must stay valid until the coroutine finishes. A
// failed write closes the connection because part of a packet may already be out, and nothing sent
// after it could be read correctly.
awaitable<Result<void>> ServerConnection::Write(std::string_view bytes) {
    if (Result<void> ready = co_await beforeIo(); !ready) co_return ready.error();
    auto [ec, written] = co_await asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                                                     as_tuple(use_awaitable));
    if (ec || written != bytes.size()) {
        Error error = ec ? ioError(ec) : Error(asio::error::eof, "short write");
        Close();
        co_return error;
    }
    co_return Result<void>{};
}

// Expiry comes first because the timer ends a pending operation by closing its socket, and the
// code that results says only that the operation was aborted. A stream cut without a TLS shutdown
// counts as closed by the peer, just like a plain end of file.
Error ServerConnection::ioError(const boost::system::error_code& ec) {
    if (expired_) return Error(expiredError_);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return Error(Errc::connectionClosed, ec.message());
    }
    return Error(ec);
}

// Only records the deadline; the timer starts with the next operation. Clearing first retires a
// timer still running for the previous deadline.
void ServerConnection::SetDeadline(Clock::time_point when, Errc onExpiry) {
    ClearDeadline();
    deadline_ = when;
    deadlineError_ = onExpiry;
}

void ServerConnection::ClearDeadline() {
    // Cancelling cannot stop a handler that is already queued with a success code. Raising the
    // generation makes such a handler see a mismatch and return: one armed at generation 4 finds 5
    // and does nothing.
    generation_.fetch_add(1);
    deadline_.reset();
    if (armed_) {
        armed_ = false;
        timer_.cancel();
    }
}

// Does nothing without a deadline or when the timer already runs, so a series of reads shares one
// timer and does not extend the limit. The handler holds a weak pointer, so a waiting timer does
// not keep an abandoned connection alive.
void ServerConnection::armDeadline(const asio::any_io_executor& executor) {
    if (!deadline_ || armed_) return;
    armed_ = true;
    timer_.expires_at(*deadline_);
    timer_.async_wait(asio::bind_executor(
        executor, [weak = weak_from_this(), generation = generation_.load()](boost::system::error_code ec) {
            if (ec) return;
            std::shared_ptr<ServerConnection> self = weak.lock();
            // A timer that fired for a deadline lifted since then must not touch a
            // connection that may already serve someone else.
            if (!self || self->generation_.load() != generation) return;
            self->expired_ = true;
            self->expiredError_ = self->deadlineError_;
            self->Close();
        }));
}

// May be called repeatedly, as happens when Write fails inside Open. The stream is closed but not
// destroyed, since a pending operation may still refer to it.
void ServerConnection::Close() noexcept {
    closed_ = true;
    if (resolver_) resolver_->cancel();
    if (stream_) {
        boost::system::error_code ignored;
        stream_->next_layer().close(ignored);
    }
}

bool ServerConnection::PassesReuseTest() noexcept {
    if (closed_ || !stream_ || !stream_->next_layer().is_open()) return false;
    // Unread bytes can sit in three places, checked in turn: the packet buffer, the data OpenSSL
    // has already decrypted, and the kernel's socket buffer. The peek at the socket alone would
    // miss the first two.
    if (buffer_.HasPending()) return false;
    if (SSL_pending(stream_->native_handle()) > 0) return false;
    char byte = 0;
    for (;;) {
        const ssize_t n = ::recv(stream_->next_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Nothing to read is the only sound answer; a byte, the end of the stream or
        // an error all mean the server has moved on.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace clickhouse
