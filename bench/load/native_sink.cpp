// load-native-sink: a native-protocol server over TLS that answers at once, for the
// service's load scripts. Every connection gets the hello, a pong for each ping, and for
// each INSERT the six-column header of the endpoints table and the end of stream, as
// soon as the client's packets have arrived; it stores nothing.
//
//     load-native-sink [--port N] [--threads N]
//
// It listens on 127.0.0.1 and ::1 (port 9440 by default, the service's fixed target)
// with the test certificate for localhost, prints "ca=FILE" (the CA to put in
// SSL_CERT_FILE) and then "ready" on standard output, and runs until SIGINT or SIGTERM,
// when it prints "inserts=N" and exits 0 (the CA file is removed on the way out).
//
// The connection scripts are those of the project's scripted test server, but accepted
// here on a pool of threads: with one thread the sink, not the service's pool of ten
// connections, would set the pace.

#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/protocol.h"
#include "platform/clickhouse/wire.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testsupport::awaitable;

constexpr std::uint16_t defaultPort = 9440;
constexpr unsigned defaultThreads = 4;
constexpr int listenBacklog = 1024;

std::atomic<std::uint64_t> inserts{0};
std::atomic<std::size_t> connections{0};

// The answer to an INSERT's query: a Data packet whose block has the table's six
// columns and no rows.
std::string tableHeader() {
    std::string out;
    clickhouse::WireWriter w(out);
    w.VarUInt(clickhouse::server_packet::data);
    w.String("");
    clickhouse::columns::WriteBlockStart(w, 6, 0);
    for (const auto& [name, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {"timestamp", "Int64"},
             {"service", "String"},
             {"endpoint", "String"},
             {"status_code", "Int64"},
             {"response_time", "Int64"},
             {"method", "String"}}) {
        w.String(name);
        w.String(type);
        w.Byte(0);  // no custom serialization
    }
    return out;
}

// One client connection from its handshake to its close.
awaitable<void> serve(testsupport::ServerSide side, const std::string& header) {
    constexpr std::uint64_t revision = clickhouse::clientRevision;
    if (!co_await side.Handshake()) co_return;
    if (!co_await side.Greet(revision)) co_return;
    for (;;) {
        const std::optional<std::uint64_t> code = co_await side.ReadPacketCode();
        if (!code) co_return;
        if (*code == clickhouse::client_packet::ping) {
            if (!co_await side.SendPong()) co_return;
            continue;
        }
        if (*code != clickhouse::client_packet::query) co_return;
        if (!co_await side.ReadQueryBody(revision)) co_return;
        if (!co_await side.ReadData(revision)) co_return;  // the empty block that ends external tables
        if (!co_await side.Send(header)) co_return;
        if (!co_await side.ReadData(revision)) co_return;  // the row
        if (!co_await side.ReadData(revision)) co_return;  // the empty block that ends the insert
        if (!co_await side.SendEndOfStream()) co_return;
        inserts.fetch_add(1, std::memory_order_relaxed);
    }
}

awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::ssl::context& tls, const std::string& header) {
    for (;;) {
        auto [ec, socket] =
            co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const std::size_t index = connections.fetch_add(1);
        auto executor = socket.get_executor();
        testsupport::ServerSide side(testsupport::ServerSide::Stream(std::move(socket), tls), index);
        asio::co_spawn(executor, serve(std::move(side), header), asio::detached);
    }
}

bool parseNumber(std::string_view text, unsigned long max, unsigned long& out) {
    if (text.empty()) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > max) return false;
    }
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = defaultPort;
    unsigned long threads = defaultThreads;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue && parseNumber(argv[i + 1], 65535, port)) {
            ++i;
        } else if (arg == "--threads" && hasValue && parseNumber(argv[i + 1], 256, threads) && threads > 0) {
            ++i;
        } else {
            fmt::print(stderr, "usage: load-native-sink [--port N] [--threads N]\n");
            return 2;
        }
    }

    const testsupport::TestCa& ca = testsupport::TestCa::Trusted();
    asio::ssl::context tls(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls.use_certificate_chain(asio::buffer(ca.Localhost().certificatePem), ec);
    if (!ec) tls.use_private_key(asio::buffer(ca.Localhost().privateKeyPem), asio::ssl::context::pem, ec);
    if (ec) {
        fmt::print(stderr, "load-native-sink: certificate: {}\n", ec.message());
        return 1;
    }

    asio::io_context io(static_cast<int>(threads));
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    for (const char* address : {"127.0.0.1", "::1"}) {
        const tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<std::uint16_t>(port));
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(listenBacklog, ec);
        if (ec) {
            // A machine without IPv6 loopback still gets the IPv4 listener; the service
            // tries each address that localhost resolves to.
            if (endpoint.address().is_v6()) continue;
            fmt::print(stderr, "load-native-sink: cannot listen on {}:{}: {}\n", address, port, ec.message());
            return 1;
        }
        acceptors.push_back(std::move(acceptor));
    }

    const std::string header = tableHeader();
    for (auto& acceptor : acceptors) asio::co_spawn(io, acceptLoop(*acceptor, tls, header), asio::detached);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (!error) io.stop();
    });

    fmt::print("ca={}\nready\n", ca.CaFile());
    std::fflush(stdout);

    std::vector<std::thread> pool;
    for (unsigned long i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& thread : pool) thread.join();
    fmt::print("inserts={}\nconnections={}\n", inserts.load(), connections.load());
    std::fflush(stdout);
    return 0;
}
