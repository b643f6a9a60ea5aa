/*
 * Accepts connections on a loopback port and runs the test's script on each, as coroutines sharing
 * one io_context thread. Incoming bytes collect in a connection's buffer_: Read runs a decoder
 * over the unread part and, when that runs short, fill appends more and the decoder starts again
 * from the first unread byte. Decoders must therefore bear being repeated, which readValue
 * arranges by resetting their result. Outgoing packets are built whole in a string, then written
 * by Send. The revision a script passes selects the optional fields, so it has to be the one the
 * client is using.
 */
#include "tests/support/scripted_server.h"

#include "tests/support/loopback_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <map>
#include <utility>

namespace testsupport {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
namespace revision = clickhouse::revision;

namespace {

// The most that one fill adds. A larger packet takes several rounds of Read, each decoding from
// the packet's start.
constexpr std::size_t readChunk = 16 * 1024;

// Bytes per value, or 0 for a type without an entry. String is among those, so readBlock tests for
// it before calling this.
std::size_t fixedWidth(const std::string& type) {
    static const std::map<std::string, std::size_t> widths = {
        {"Int8", 1},  {"UInt8", 1},  {"Int16", 2},  {"UInt16", 2},   {"Int32", 4},   {"UInt32", 4},
        {"Int64", 8}, {"UInt64", 8}, {"Float32", 4}, {"Float64", 8}, {"Bool", 1},
    };
    auto it = widths.find(type);
    return it == widths.end() ? 0 : it->second;
}

// Settings or parameters as the client writes them: pairs until an empty name. A
// client that sends none writes only the terminator.
bool skipSettings(clickhouse::WireReader& reader) {
    for (;;) {
        std::string_view name;
        if (!reader.StringView(name)) return false;
        if (name.empty()) return true;
        // A flags number and a value string follow each name. Both must be consumed, or the next
        // turn would take the value for a name.
        std::uint64_t flags = 0;
        reader.VarUInt(flags);
        reader.SkipString();
        if (!reader.ok()) return false;
    }
}

bool readQueryBody(clickhouse::WireReader& r, std::uint64_t rev, ClientQuery& q) {
    r.String(q.queryId);
    r.Fixed(q.queryKind);
    if (!r.ok()) return false;
    // Kind 0 carries no client details: the settings follow directly and the fields below keep
    // their defaults.
    if (q.queryKind != 0) {
        r.String(q.initialUser);
        r.String(q.initialQueryId);
        r.String(q.initialAddress);
        // Values the tests have no field for are still read, because each later field is found
        // only by consuming the ones before it.
        if (rev >= revision::withQueryStartTime) {
            std::uint64_t startTime = 0;
            r.Fixed(startTime);
        }
        r.Fixed(q.interface);
        r.String(q.osUser);
        r.String(q.clientHostname);
        r.String(q.clientName);
        r.VarUInt(q.clientVersionMajor);
        r.VarUInt(q.clientVersionMinor);
        r.VarUInt(q.clientRevision);
        if (rev >= revision::withQuotaKeyInClientInfo) r.String(q.quotaKey);
        if (rev >= revision::withDistributedDepth) {
            std::uint64_t depth = 0;
            r.VarUInt(depth);
        }
        if (rev >= revision::withVersionPatch) r.VarUInt(q.clientVersionPatch);
        if (rev >= revision::withOpenTelemetry) {
            std::uint8_t hasTrace = 0;
            r.Fixed(hasTrace);
            // Only a nonzero flag is followed by these 24 bytes, a string and one last byte.
            if (hasTrace != 0) {
                r.Skip(16 + 8);
                r.SkipString();
                r.Skip(1);
            }
        }
        if (rev >= revision::withParallelReplicas) {
            std::uint64_t ignored = 0;
            r.VarUInt(ignored);
            r.VarUInt(ignored);
            r.VarUInt(ignored);
        }
    }
    if (!r.ok() || !skipSettings(r)) return false;
    if (rev >= revision::withInterserverSecret) r.SkipString();
    r.VarUInt(q.stage);
    r.VarUInt(q.compression);
    r.String(q.query);
    if (!r.ok()) return false;
    // Parameters have the same layout as settings, down to the empty name that ends them.
    if (rev >= revision::withParameters && !skipSettings(r)) return false;
    return r.ok();
}

// Each column's data is noted as (offset, length) within the reader's bytes.
bool readBlock(clickhouse::WireReader& r, std::uint64_t rev, ClientData& d,
               std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    // Numbered fields come first, ended by a 0. For example 01 00 02 ff ff ff ff 00 is field 1
    // with one byte, field 2 with four, then the end. An unknown number is refused because nothing
    // tells how long its value is.
    for (;;) {
        std::uint64_t field = 0;
        if (!r.VarUInt(field)) return false;
        if (field == 0) break;
        if (field == 1) {
            std::uint8_t overflows = 0;
            r.Fixed(overflows);
        } else if (field == 2) {
            std::int32_t bucket = 0;
            r.Fixed(bucket);
        } else {
            return r.Malformed();
        }
    }
    r.VarUInt(d.columns);
    r.VarUInt(d.rows);
    if (!r.ok()) return false;
    // Checked before the loop, so that a garbled count is refused at once instead of making Read
    // wait for columns that never come.
    if (d.columns > 10000) return r.Malformed();
    for (std::uint64_t c = 0; c < d.columns; ++c) {
        BlockColumn column;
        r.String(column.name);
        r.String(column.type);
        if (rev >= revision::withCustomSerialization) {
            std::uint8_t custom = 0;
            r.Fixed(custom);
            // Only the default layout is understood. The ok() test comes first so that a flag byte
            // not yet received counts as short input.
            if (r.ok() && custom != 0) return r.Malformed();
        }
        if (!r.ok()) return false;
        const std::size_t start = r.Position();
        // A block without rows has names and types only, so here even a type unknown to fixedWidth
        // is accepted, with an empty span.
        if (d.rows > 0) {
            if (column.type == "String") {
                for (std::uint64_t i = 0; i < d.rows; ++i) r.SkipString();
            } else if (const std::size_t width = fixedWidth(column.type); width != 0) {
                // Keeps the product below from wrapping: at this limit 8-byte values need 2^35
                // bytes, whereas 2^61 rows would multiply to 2^64 and skip nothing.
                if (d.rows > (std::uint64_t{1} << 32)) return r.Malformed();
                r.Skip(width * d.rows);
            } else {
                return r.Malformed();
            }
        }
        if (!r.ok()) return false;
        // Three Int32 rows starting at offset 20 give (20, 12). ReadData cuts the bytes out once
        // the whole block has parsed. Spans and columnData grow together, so equal indexes belong
        // together.
        spans.emplace_back(start, r.Position() - start);
        d.columnData.push_back(std::move(column));
    }
    return r.ok();
}

}  // namespace

ServerSide::ServerSide(Stream stream, std::size_t index) : stream_(std::move(stream)), index_(index) {}

awaitable<bool> ServerSide::Handshake() {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    co_return !ec;
}

// Drops the consumed bytes, then appends the result of one read. With 100 bytes held and begin_ at
// 40, 60 move to the front; a read of 500 leaves 560. Views from unread() do not survive this
// call, which is why Read takes a new one each round.
awaitable<bool> ServerSide::fill() {
    if (begin_ > 0) {
        buffer_.erase(0, begin_);
        begin_ = 0;
    }
    const std::size_t had = buffer_.size();
    buffer_.resize(had + readChunk);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_.data() + had, readChunk),
                                                     as_tuple(use_awaitable));
    // Cuts the buffer back to what really arrived, or to its former size on an error, so no filler
    // is decoded.
    buffer_.resize(had + (ec ? 0 : n));
    co_return !ec;
}

template <class T, class F>
awaitable<std::optional<T>> ServerSide::readValue(F decode) {
    T value;
    const bool ok = co_await Read([&](clickhouse::WireReader& r) {
        // An attempt that ran short may have filled some fields or appended columns; without this
        // reset the next one would add them twice.
        value = T{};
        return decode(r, value);
    });
    if (!ok) co_return std::nullopt;
    co_return value;
}

awaitable<std::optional<std::string>> ServerSide::ReadBytes(std::size_t n) {
    // n is captured by value because this function returns before the awaitable starts running,
    // when its parameters are gone.
    return readValue<std::string>([n](clickhouse::WireReader& r, std::string& out) {
        std::span<const std::uint8_t> bytes;
        if (!r.Bytes(n, bytes)) return false;
        out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    });
}

awaitable<std::optional<ClientHello>> ServerSide::ReadClientHello() {
    return readValue<ClientHello>([this](clickhouse::WireReader& r, ClientHello& hello) {
        std::uint64_t code = 0;
        r.VarUInt(code);
        if (!clickhouse::ReadClientHello(r, hello)) return false;
        // The reader was built over the same unread bytes, so its position is the packet's length
        // so far. This must happen before Read advances begin_.
        hello.raw.assign(unread().substr(0, r.Position()));
        // The code is compared last, so a complete hello with another code is consumed and still
        // yields nullopt.
        return code == clickhouse::client_packet::hello;
    });
}

awaitable<bool> ServerSide::SendHello(const HelloReply& reply) {
    std::string packet;
    clickhouse::WireWriter w(packet);
    const clickhouse::ServerHello hello{reply.name,         reply.versionMajor, reply.versionMinor, reply.versionPatch,
                                        reply.revision,     reply.timeZone,     reply.displayName};
    // Gated on the reply's own revision, not the client's: a script may declare a
    // revision the client does not expect, and the bytes must be that revision's.
    clickhouse::WriteServerHello(w, hello, reply.revision);
    co_return co_await Send(packet);
}

awaitable<std::optional<std::string>> ServerSide::ReadAddendum() {
    return readValue<std::string>(
        [](clickhouse::WireReader& r, std::string& quotaKey) { return clickhouse::ReadAddendum(r, quotaKey); });
}

awaitable<bool> ServerSide::Greet(std::uint64_t serverRevision) {
    std::optional<ClientHello> hello = co_await ReadClientHello();
    if (!hello) co_return false;
    HelloReply reply;
    reply.revision = serverRevision;
    if (!co_await SendHello(reply)) co_return false;
    // Both sides must know the addendum. Waiting for one that the client does not send would stall
    // the script or swallow the start of the next packet.
    if (std::min(serverRevision, hello->revision) >= revision::withAddendum) {
        if (!co_await ReadAddendum()) co_return false;
    }
    co_return true;
}

awaitable<std::optional<std::uint64_t>> ServerSide::ReadPacketCode() {
    return readValue<std::uint64_t>([](clickhouse::WireReader& r, std::uint64_t& code) { return r.VarUInt(code); });
}

// ReadQueryBody passes false for scripts that have already taken the code with ReadPacketCode. raw
// starts at the first byte read here, so it then holds the body alone.
awaitable<std::optional<ClientQuery>> ServerSide::readQuery(std::uint64_t rev, bool withCode) {
    return readValue<ClientQuery>([this, rev, withCode](clickhouse::WireReader& r, ClientQuery& query) {
        if (withCode) {
            std::uint64_t code = 0;
            if (!r.VarUInt(code)) return false;
            if (code != clickhouse::client_packet::query) return r.Malformed();
        }
        if (!readQueryBody(r, rev, query)) return false;
        query.raw.assign(unread().substr(0, r.Position()));
        return true;
    });
}

awaitable<std::optional<ClientQuery>> ServerSide::ReadQueryBody(std::uint64_t rev) { return readQuery(rev, false); }

awaitable<std::optional<ClientQuery>> ServerSide::ReadQuery(std::uint64_t rev) { return readQuery(rev, true); }

awaitable<std::optional<ClientData>> ServerSide::ReadData(std::uint64_t rev) {
    return readValue<ClientData>([this, rev](clickhouse::WireReader& r, ClientData& data) {
        std::uint64_t code = 0;
        if (!r.VarUInt(code)) return false;
        // Malformed makes Read give up at once; an incomplete packet instead leads to another
        // fill.
        if (code != clickhouse::client_packet::data) return r.Malformed();
        r.String(data.tableName);
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        if (!r.ok() || !readBlock(r, rev, data, spans)) return false;
        const std::string_view bytes = unread();
        data.raw.assign(bytes.substr(0, r.Position()));
        for (std::size_t i = 0; i < spans.size(); ++i) {
            data.columnData[i].data.assign(bytes.substr(spans[i].first, spans[i].second));
        }
        return true;
    });
}

awaitable<bool> ServerSide::SendException(const clickhouse::ServerException& exception) {
    std::string packet;
    clickhouse::WireWriter w(packet);
    clickhouse::WriteServerException(w, exception);
    co_return co_await Send(packet);
}

awaitable<bool> ServerSide::SendProgress(const clickhouse::Progress& p, std::uint64_t rev) {
    std::string packet;
    clickhouse::WireWriter w(packet);
    w.VarUInt(clickhouse::server_packet::progress);
    w.VarUInt(p.rows);
    w.VarUInt(p.bytes);
    w.VarUInt(p.totalRows);
    // A client of an older revision would take these extra numbers for the start of the next
    // packet.
    if (rev >= revision::withWrittenInProgress) {
        w.VarUInt(p.writtenRows);
        w.VarUInt(p.writtenBytes);
    }
    if (rev >= revision::withElapsedInProgress) w.VarUInt(p.elapsedNs);
    co_return co_await Send(packet);
}

// Serves the packets that need no arguments. The string lives in this coroutine's frame, so it
// outlasts the write that Send awaits.
awaitable<bool> ServerSide::sendPacket(void (*write)(clickhouse::WireWriter&)) {
    std::string packet;
    clickhouse::WireWriter w(packet);
    write(w);
    co_return co_await Send(packet);
}

awaitable<bool> ServerSide::SendPong() { return sendPacket(clickhouse::WritePong); }

awaitable<bool> ServerSide::SendEndOfStream() { return sendPacket(clickhouse::WriteEndOfStream); }

// Takes a view, so the caller must keep the bytes alive until the result has been awaited.
awaitable<bool> ServerSide::Send(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), as_tuple(use_awaitable));
    co_return !ec && n == bytes.size();
}

awaitable<void> ServerSide::Stall() {
    std::string sink(readChunk, '\0');
    for (;;) {
        // Reads the TCP socket beneath TLS, so it also works before a handshake. The encrypted
        // bytes are lost, so no TLS read can follow on this connection.
        auto [ec, n] = co_await stream_.next_layer().async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
        if (ec) co_return;
    }
}

awaitable<void> ServerSide::Sleep(std::chrono::steady_clock::duration duration) {
    // The timer uses the coroutine's own executor: only this script waits, while the thread goes
    // on serving other connections.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(as_tuple(use_awaitable));
}

// Goes past the TLS layer, so the client sees the connection end without a TLS closing message.
// Errors are ignored since the socket may already be closed.
void ServerSide::Close() {
    boost::system::error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
}

// ---------------------------------------------------------------------------------------

ScriptedServer::ScriptedServer(Script script, ScriptedServerOptions options)
    : script_(std::move(script)),
      options_(std::move(options)),
      tls_(asio::ssl::context::tls_server),
      acceptor_(io_) {
    boost::system::error_code ec;
    tls_.use_certificate_chain(asio::buffer(options_.certificate.certificatePem), ec);
    if (!ec) tls_.use_private_key(asio::buffer(options_.certificate.privateKeyPem), asio::ssl::context::pem, ec);
    if (!ec) ec = ListenOnLoopback(acceptor_, options_.port);
    // After a failure no thread is started and port_ stays 0; the test learns of it through
    // Listening() and Error().
    if (ec) {
        error_ = ec.message();
        return;
    }
    // Asked of the socket because options_.port may be 0, with the real number chosen at bind.
    port_ = acceptor_.local_endpoint().port();
    listening_ = true;
    // Queued before the thread starts, since run() returns at once when it has no work.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

// Does not wait for scripts to finish: one suspended in Stall or Sleep is never resumed. The join
// comes before the members are destroyed, as the thread uses them.
ScriptedServer::~ScriptedServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string ScriptedServer::Address() const { return "localhost:" + std::to_string(port_); }

awaitable<void> ScriptedServer::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
        if (ec) co_return;
        // fetch_add returns the count before the increment, so the first connection gets index 0.
        const std::size_t index = accepted_.fetch_add(1);
        // Spawned instead of awaited, so a stalled script does not keep the next client from being
        // accepted.
        asio::co_spawn(io_, session(std::move(socket), index), asio::detached);
    }
}

awaitable<void> ScriptedServer::session(tcp::socket socket, std::size_t index) {
    // Owned by this frame: when the script returns or the handshake fails, its destruction closes
    // the connection.
    ServerSide side(ServerSide::Stream(std::move(socket), tls_), index);
    if (options_.handshake) {
        if (!co_await side.Handshake()) co_return;
        // Counts only handshakes made here; one that a script performs itself with the option off
        // is not included.
        handshakes_.fetch_add(1);
    }
    co_await script_(side);
}

std::uint16_t UnusedPort() {
    asio::io_context io;
    // This constructor opens, binds and listens, and throws on failure. The port is released when
    // the acceptor goes out of scope.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace testsupport
