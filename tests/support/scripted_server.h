#pragma once

// A native-protocol server over TLS whose every connection runs a script written by
// the test, for what a real server does not do on demand: a chosen revision or time
// zone, an exception or end of stream in answer to the hello, progress before pong,
// a stall, a close at a chosen moment. It listens on 127.0.0.1 (port 0 unless told
// otherwise) and runs on one thread of its own, so scripts never run concurrently.
//
//     ScriptedServer server([](ServerSide& side) -> awaitable<void> {
//         if (!co_await side.Greet(54460)) co_return;      // hello, answer, addendum
//         if (co_await side.ReadPacketCode() == 4) co_await side.SendPong();
//         co_await side.Stall();
//     });
//     settings.addresses = {server.Address()};
//
// Every helper returns false / nullopt when the client went away or sent bytes that do
// not parse; a script then simply ends, which closes the connection.

#include "platform/clickhouse/error.h"
#include "platform/clickhouse/packets.h"
#include "platform/clickhouse/protocol.h"
#include "platform/clickhouse/server/server_packets.h"
#include "platform/clickhouse/wire.h"
#include "tests/support/test_pki.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace testsupport {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// What the client sent in its hello, with the packet's bytes.
struct ClientHello : clickhouse::ClientHello {
    std::string raw;  // the whole packet, code included
};

// The server's hello. Fields after the revision are written only where `revision`
// has them, as a server of that revision would.
struct HelloReply {
    std::uint64_t revision = clickhouse::clientRevision;
    std::string name = "ClickHouse";
    std::uint64_t versionMajor = 23;
    std::uint64_t versionMinor = 8;
    std::uint64_t versionPatch = 1;
    std::string timeZone = "Etc/UTC";
    std::string displayName = "scripted";
};

// A client Query packet (code 1) at a given revision: its main fields and its bytes.
struct ClientQuery {
    std::string queryId;
    std::uint8_t queryKind = 0;
    std::string initialUser;
    std::string initialQueryId;
    std::string initialAddress;
    std::uint8_t interface = 0;
    std::string osUser;
    std::string clientHostname;
    std::string clientName;
    std::uint64_t clientVersionMajor = 0;
    std::uint64_t clientVersionMinor = 0;
    std::uint64_t clientRevision = 0;
    std::string quotaKey;
    std::uint64_t clientVersionPatch = 0;
    std::uint64_t stage = 0;
    std::uint64_t compression = 0;
    std::string query;
    std::string raw;  // the whole packet, code included
};

// One column of a client Data block.
struct BlockColumn {
    std::string name;
    std::string type;
    std::string data;  // the column's bytes as sent
};

// A client Data packet (code 2): the external table name, the block and its bytes.
// Column data is understood for (U)Int8..64, Float32/64 and String; another type
// makes ReadData fail.
struct ClientData {
    std::string tableName;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::vector<BlockColumn> columnData;
    std::string raw;  // the whole packet, code included
};

class ServerSide {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    ServerSide(Stream stream, std::size_t index);

    // 0 for the first connection the server accepted, 1 for the next, ...
    std::size_t Index() const noexcept { return index_; }

    // The TLS handshake; ScriptedServer does it before the script unless told not to.
    awaitable<bool> Handshake();

    awaitable<std::optional<ClientHello>> ReadClientHello();
    awaitable<bool> SendHello(const HelloReply& reply);
    // The client's hello, a Hello of `revision`, and the addendum (an empty quota key)
    // where min(revision, client's) has one.
    awaitable<bool> Greet(std::uint64_t revision);
    awaitable<std::optional<std::string>> ReadAddendum();

    awaitable<std::optional<std::uint64_t>> ReadPacketCode();
    // After the code: the rest of a Query packet at `revision`.
    awaitable<std::optional<ClientQuery>> ReadQueryBody(std::uint64_t revision);
    // A whole Query packet (the code must be 1).
    awaitable<std::optional<ClientQuery>> ReadQuery(std::uint64_t revision);
    // A whole Data packet (the code must be 2).
    awaitable<std::optional<ClientData>> ReadData(std::uint64_t revision);

    awaitable<bool> SendException(const clickhouse::ServerException& exception);
    awaitable<bool> SendProgress(const clickhouse::Progress& progress, std::uint64_t revision);
    awaitable<bool> SendPong();
    awaitable<bool> SendEndOfStream();
    awaitable<bool> Send(std::string_view bytes);

    // Reads with a decoder: decode(WireReader&) returns bool and is run again from
    // the start when it needed more bytes. The bytes it read are consumed.
    template <class F>
    awaitable<bool> Read(F decode);
    // Exactly n bytes.
    awaitable<std::optional<std::string>> ReadBytes(std::size_t n);

    // Reads and drops whatever comes until the client closes (or the server stops).
    awaitable<void> Stall();
    awaitable<void> Sleep(std::chrono::steady_clock::duration duration);
    // Closes the TCP connection at once.
    void Close();

    Stream& TlsStream() noexcept { return stream_; }

private:
    awaitable<bool> fill();
    // Read for one value: decode(WireReader&, T&) fills a fresh T on every attempt.
    template <class T, class F>
    awaitable<std::optional<T>> readValue(F decode);
    awaitable<std::optional<ClientQuery>> readQuery(std::uint64_t revision, bool withCode);
    awaitable<bool> sendPacket(void (*write)(clickhouse::WireWriter&));
    std::string_view unread() const noexcept {
        return {buffer_.data() + begin_, buffer_.size() - begin_};
    }

    Stream stream_;
    std::size_t index_;
    std::string buffer_;
    std::size_t begin_ = 0;
};

struct ScriptedServerOptions {
    // 0 picks a free port; tests of the service's fixed port put 9440 here.
    std::uint16_t port = 0;
    ServerCertificate certificate = TestCa::Trusted().Localhost();
    // Off: the script gets the connection before the TLS handshake (to stall it).
    bool handshake = true;
};

class ScriptedServer {
public:
    using Script = std::function<awaitable<void>(ServerSide&)>;

    explicit ScriptedServer(Script script, ScriptedServerOptions options = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // False when the port could not be bound (Error() says why).
    bool Listening() const noexcept { return listening_; }
    const std::string& Error() const noexcept { return error_; }
    std::uint16_t Port() const noexcept { return port_; }
    // "localhost:port": the name the test certificate is for.
    std::string Address() const;
    // Connections accepted / TLS handshakes completed so far.
    std::size_t Accepted() const noexcept { return accepted_.load(); }
    std::size_t Handshakes() const noexcept { return handshakes_.load(); }

private:
    awaitable<void> acceptLoop();
    awaitable<void> session(boost::asio::ip::tcp::socket socket, std::size_t index);

    Script script_;
    ScriptedServerOptions options_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    bool listening_ = false;
    std::string error_;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> handshakes_{0};
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t UnusedPort();

// ---------------------------------------------------------------------------------------

template <class F>
awaitable<bool> ServerSide::Read(F decode) {
    for (;;) {
        const std::string_view bytes = unread();
        clickhouse::WireReader reader(bytes.data(), bytes.size());
        const bool decoded = decode(reader);
        if (reader.Status() == clickhouse::ReadStatus::malformed) co_return false;
        if (reader.Status() == clickhouse::ReadStatus::ok) {
            begin_ += reader.Position();
            co_return decoded;
        }
        if (!co_await fill()) co_return false;
    }
}

}  // namespace testsupport
