#pragma once

// What the front's tests share: the real server's environment, an in-process front on
// an ephemeral loopback port, a raw TLS client that speaks any revision, and reading
// rows back with clickhouse-client.

#include "platform/clickhouse/client.h"
#include "platform/clickhouse/error.h"
#include "platform/clickhouse/server/packet_stream.h"
#include "platform/clickhouse/server/server_packets.h"
#include "tools/clickhouse-front/front.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fronttest {

// The real server as scripts/run-tests describes it.
struct RealServer {
    std::string dir;           // CLICKHOUSE_DIR
    std::string ca;            // CLICKHOUSE_CA
    std::string clientConfig;  // CLICKHOUSE_CLIENT_CONFIG
    std::string plainPort;     // CLICKHOUSE_PLAIN_PORT
    std::string securePort;    // CLICKHOUSE_SECURE_PORT
    std::string database;      // CLICKHOUSE_DATABASE
    std::string lockedUser;    // CLICKHOUSE_LOCKED_USER
    std::string lockedPassword;

    // Empty when a variable is missing; `missing` then names it.
    static std::optional<RealServer> Load(std::string* missing);
};

// Tests that need the real server: they fail (never skip) without it.
class RealServerTest : public testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        std::optional<RealServer> loaded = RealServer::Load(&missing);
        ASSERT_TRUE(loaded.has_value()) << "the real server's environment is missing " << missing
                                        << " (run the tests through scripts/run-tests)";
        server = *loaded;
    }
    RealServer server;
};

// Front options for the development server in `server`, on 127.0.0.1 with a port the
// system picks.
front::Options FrontOptions(const RealServer& server);

// The front running in this process on two threads of its own.
class InProcessFront {
public:
    explicit InProcessFront(front::Options options);
    ~InProcessFront();
    std::uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    front::Front& Server() { return *front_; }

private:
    boost::asio::io_context io_;
    std::shared_ptr<front::Front> front_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

// Client settings for an address, trusting the development CA (through SSL_CERT_FILE,
// which the client reads when it opens).
clickhouse::Settings ClientSettings(const RealServer& server, const std::string& address, std::string user = "default",
                                    std::string password = "");
std::shared_ptr<clickhouse::Client> OpenClient(const RealServer& server, clickhouse::Settings settings);

// A query through clickhouse-client against the real server; its standard output, or
// an error text starting with "FAILED" when it did not exit with 0.
std::string QueryRealServer(const RealServer& server, const std::string& sql);

// A marker unique to this process and call, for values that a test then looks up.
std::string UniqueMarker(const std::string& what);

// A raw TLS connection to a server side, for packet-level checks at any revision.
class RawClient {
public:
    using Stream = clickhouse::PacketStream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

    RawClient(const RealServer& server, std::uint16_t port);
    ~RawClient();

    // TCP connect and TLS handshake, verifying the front's certificate for 127.0.0.1.
    clickhouse::Result<void> Connect();
    // Connect, then the hello with `revision`, user and password; returns the
    // first answer's packet code and the server hello when that is what came.
    struct HelloAnswer {
        std::uint64_t code = 0;
        clickhouse::ServerInfo info;
        clickhouse::ServerException exception;
    };
    clickhouse::Result<HelloAnswer> Hello(std::uint64_t revision, const std::string& user = "default",
                                          const std::string& password = "", const std::string& database = "quorvane");
    clickhouse::Result<void> Write(const std::string& bytes);

    // One server packet: its code, and what the test wants of its body.
    struct Packet {
        std::uint64_t code = 0;
        clickhouse::ServerException exception;           // Exception
        std::string description;                          // TableColumns
        std::vector<clickhouse::columns::Column> header;  // Data, as a header
        std::uint64_t rows = 0;                           // Data, ProfileEvents
    };
    clickhouse::Result<Packet> Read(std::uint64_t revision);
    // Whether the server closed the connection (reading hits its end) within a while.
    bool ClosedByServer();

private:
    template <class F>
    auto sync(F work) {
        return boost::asio::co_spawn(strand_, work(), boost::asio::use_future).get();
    }

    boost::asio::io_context io_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ssl::context tls_;
    std::shared_ptr<Stream> stream_;
    std::thread thread_;
    std::uint16_t port_;
};

// Packets a test writes by hand.
std::string QueryPacket(std::uint64_t revision, const std::string& text);
std::string EmptyDataPacket();
// A Data packet with one row of endpoint values, columns named as the table's.
std::string EndpointRowPacket(std::uint64_t revision, std::int64_t timestamp, const std::string& service);

}  // namespace fronttest
