// storage::connect and Connect against the scripted server on the service's fixed port
// 9440: the exception line on standard output and which failures stay silent.

#include "app/storage/clickhouse/client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>

namespace storage {
namespace {

namespace asio = boost::asio;
using clickhouse::ServerException;
using testsupport::ScriptedServer;
using testsupport::ServerSide;

// The tests run connect() against a server whose behaviour is a coroutine script, and compare what
// it printed with what it returned. connectCapturing starts the server on the fixed port, captures
// standard output around the call and keeps the result in result_ for the test body. Two
// parameterised suites cover the failures: one where the server sends an exception, which must be
// printed, and one where the failure is of another kind, which must stay silent. The remaining
// tests cover success, an unusual greeting and the process-wide handle, which teardown empties.
class ConnectTest : public ::testing::Test {
protected:
    void TearDown() override { Connection.reset(); }

    // Runs connect() against a scripted server on port 9440; returns what reached
    // standard output.
    std::string connectCapturing(ScriptedServer::Script script,
                                 testsupport::ServerCertificate certificate = testsupport::TestCa::Trusted().Localhost()) {
        testsupport::ScriptedServerOptions options;
        options.port = databasePort;
        options.certificate = std::move(certificate);
        // The server is a local, so it is destroyed on return and the port can be bound again.
        // Tests therefore look at the stored result, not at a live exchange.
        ScriptedServer server(std::move(script), options);
        EXPECT_TRUE(server.Listening()) << "port " << databasePort << ": " << server.Error();
        ::testing::internal::CaptureStdout();
        result_.emplace(connect());
        // The capture has to end before another can start, because GoogleTest allows one standard
        // output capture at a time.
        return ::testing::internal::GetCapturedStdout();
    }

    // Points at the CA that issues the default certificate, so a case that keeps the default
    // certificate passes verification.
    testsupport::ScopedCertFile trust_{testsupport::TestCa::Trusted().CaFile()};
    std::optional<clickhouse::Result<std::shared_ptr<clickhouse::Client>>> result_;
};

// The script runs after this function has returned, so it holds its own copy of the exception; a
// reference to the parameter would dangle.
ScriptedServer::Script refuseHello(ServerException exception) {
    return [exception](ServerSide& side) -> asio::awaitable<void> {
        if (!co_await side.ReadClientHello()) co_return;
        co_await side.SendException(exception);
    };
}

// The greeting completes first, so the exception arrives in the step after the handshake.
// connect() has to report it just as it reports one that answers the hello.
ScriptedServer::Script refusePing(ServerException exception) {
    return [exception](ServerSide& side) -> asio::awaitable<void> {
        if (!co_await side.Greet(clickhouse::clientRevision)) co_return;
        // Any other packet ends the script without an answer, so a client that skips the ping
        // cannot pass this case by chance.
        if (co_await side.ReadPacketCode() != clickhouse::client_packet::ping) co_return;
        co_await side.SendException(exception);
    };
}

struct LineCase {
    const char* what;
    ServerException exception;
    // False makes the exception answer the hello, true makes it answer the ping.
    bool inPing;
    // The complete expected output, with its last newline.
    std::string line;
};

class ExceptionLineTest : public ConnectTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ExceptionLineTest, WritesTheOuterExceptionOnce) {
    const LineCase& c = GetParam();
    const std::string out = connectCapturing(c.inPing ? refusePing(c.exception) : refuseHello(c.exception));
    // Full equality also shows that the line is written once: a repeated line or a nested
    // exception would make the output longer.
    EXPECT_EQ(out, c.line);
    // Guards the two dereferences below, first of the optional and then of the result in it.
    ASSERT_TRUE(result_);
    ASSERT_FALSE(*result_);
    EXPECT_TRUE(result_->error().IsServerException());
}

ServerException exception(std::int32_t code, std::string name, std::string message, std::string stack,
                          std::vector<ServerException> nested = {}) {
    return ServerException{code, std::move(name), std::move(message), std::move(stack), std::move(nested)};
}

// A line is the code in brackets, the message, one blank, a newline, the stack trace and a
// newline. The message loses a leading exception name with its colon, then the white space around
// it: "DB::Exception:   Table gone  " becomes "Table gone". An empty message therefore leaves two
// blanks before the newline, and an empty stack trace leaves an empty last line. Codes print as
// signed 32-bit numbers, so -2147483647 does not appear as 2147483649.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionLineTest,
    ::testing::Values(
        LineCase{"refused_login", exception(193, "DB::Exception", "DB::Exception: Wrong password for user default",
                                            "0. Poco::Exception\n1. DB::TCPHandler"),
                 false, "Exception [193] Wrong password for user default \n0. Poco::Exception\n1. DB::TCPHandler\n"},
        LineCase{"name_prefix_and_its_blanks_removed", exception(60, "DB::Exception", "DB::Exception:   Table gone  ", "st"),
                 false, "Exception [60] Table gone \nst\n"},
        LineCase{"no_prefix_only_trimmed", exception(60, "DB::Exception", "\n Table gone\t", "st"), false,
                 "Exception [60] Table gone \nst\n"},
        LineCase{"empty_message_gives_two_blanks", exception(1, "DB::Exception", "", "st"), false, "Exception [1]  \nst\n"},
        LineCase{"empty_stack_trace_ends_with_empty_line", exception(2, "E", "E: m", ""), false, "Exception [2] m \n\n"},
        LineCase{"nested_list_not_written",
                 exception(3, "Outer", "outer", "outer st", {exception(4, "Inner", "inner", "inner st")}), false,
                 "Exception [3] outer \nouter st\n"},
        LineCase{"top_bit_code_is_negative", exception(-2147483647, "E", "m", "s"), false,
                 "Exception [-2147483647] m \ns\n"},
        LineCase{"raised_by_the_ping", exception(202, "DB::Exception", "DB::Exception: Too many simultaneous queries", "s"),
                 true, "Exception [202] Too many simultaneous queries \ns\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.what); });

struct SilentCase {
    const char* what;
    ScriptedServer::Script script;
    // A function, so the certificate is made when the case runs and not when the list of cases is
    // built.
    std::function<testsupport::ServerCertificate()> certificate;
};

class SilentFailureTest : public ConnectTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentFailureTest, FailsWithoutOutput) {
    const std::string out = connectCapturing(GetParam().script, GetParam().certificate());
    EXPECT_EQ(out, "");
    ASSERT_TRUE(result_);
    ASSERT_FALSE(*result_);
    // This is the other half of the silence: the error must be one that carries no server
    // exception, otherwise it should have been printed.
    EXPECT_FALSE(result_->error().IsServerException()) << result_->error().Message();
}

testsupport::ServerCertificate localhostCertificate() { return testsupport::TestCa::Trusted().Localhost(); }

INSTANTIATE_TEST_SUITE_P(
    Failures, SilentFailureTest,
    ::testing::Values(
        SilentCase{"unexpected_packet_for_the_hello",
                   [](ServerSide& side) -> asio::awaitable<void> {
                       if (!co_await side.ReadClientHello()) co_return;
                       // A pong is a valid packet in the wrong place, so the client has to reject
                       // it for its position in the exchange.
                       co_await side.SendPong();
                   },
                   localhostCertificate},
        SilentCase{"exception_cut_short",
                   [](ServerSide& side) -> asio::awaitable<void> {
                       if (!co_await side.ReadClientHello()) co_return;
                       // The length is passed because the bytes contain zeros; without it the
                       // string would stop after the first two.
                       const std::string bytes("\x02\xc1\x00\x00\x00\x05", 6);
                       co_await side.Send(bytes);
                       // Closing here is what cuts the packet short.
                       side.Close();
                   },
                   localhostCertificate},
        SilentCase{"exception_with_bad_flag",
                   [](ServerSide& side) -> asio::awaitable<void> {
                       if (!co_await side.ReadClientHello()) co_return;
                       const std::string bytes("\x02\xc1\x00\x00\x00\x01N\x01m\x01s\x05", 13);
                       co_await side.Send(bytes);
                       // The script stays instead of closing, so the failure has to come from the
                       // flag and not from the end of the stream.
                       co_await side.Stall();
                   },
                   localhostCertificate},
        SilentCase{"revision_too_old",
                   [](ServerSide& side) -> asio::awaitable<void> {
                       if (!co_await side.ReadClientHello()) co_return;
                       testsupport::HelloReply reply;
                       // The other fields of the reply keep their defaults, which leaves the
                       // revision as the one reason to refuse it.
                       reply.revision = 54031;
                       co_await side.SendHello(reply);
                       co_await side.Stall();
                   },
                   localhostCertificate},
        SilentCase{"unknown_time_zone",
                   [](ServerSide& side) -> asio::awaitable<void> {
                       if (!co_await side.ReadClientHello()) co_return;
                       testsupport::HelloReply reply;
                       // The time zone database has no such name, and nothing else in the reply is
                       // changed.
                       reply.timeZone = "Nowhere/Atlantis";
                       co_await side.SendHello(reply);
                       co_await side.Stall();
                   },
                   localhostCertificate},
        SilentCase{"connection_dropped_in_the_ping",
                   [](ServerSide& side) -> asio::awaitable<void> {
                       if (!co_await side.Greet(clickhouse::clientRevision)) co_return;
                       // Taking the ping off the stream first means the connection drops while the
                       // client is waiting for the pong.
                       co_await side.ReadPacketCode();
                       side.Close();
                   },
                   localhostCertificate},
        SilentCase{"certificate_for_another_name",
                   [](ServerSide& side) -> asio::awaitable<void> { co_await side.Greet(clickhouse::clientRevision); },
                   [] { return testsupport::TestCa::Trusted().Issue("DNS:db.other.invalid"); }},
        SilentCase{"untrusted_ca",
                   [](ServerSide& side) -> asio::awaitable<void> { co_await side.Greet(clickhouse::clientRevision); },
                   [] { return testsupport::TestCa::Untrusted().Localhost(); }}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.what); });

TEST_F(ConnectTest, NothingListeningFailsSilentlyAndAtOnce) {
    ::testing::internal::CaptureStdout();
    // No server is started here, so the case relies on the port being free.
    auto result = connect();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(result);
    // The socket's own error code must come through. It also shows that the attempt was refused
    // and did not run into a timeout.
    EXPECT_EQ(result.error().Code(), asio::error::connection_refused) << result.error().Message();
    Connect();
    EXPECT_EQ(Connection, nullptr);
}

ScriptedServer::Script answerPings() {
    return [](ServerSide& side) -> asio::awaitable<void> {
        if (!co_await side.Greet(clickhouse::clientRevision)) co_return;
        // The loop answers repeated pings and ends at the first packet of another kind, or when a
        // pong cannot be sent.
        while (co_await side.ReadPacketCode() == clickhouse::client_packet::ping) {
            if (!co_await side.SendPong()) co_return;
        }
    };
}

TEST_F(ConnectTest, SuccessLeavesOneIdleConnectionAndSetsTheHandle) {
    const std::string out = connectCapturing(answerPings());
    EXPECT_EQ(out, "");
    ASSERT_TRUE(result_);
    ASSERT_TRUE(*result_) << result_->error().Message();
    const clickhouse::PoolStats stats = (**result_)->Stats();
    // The connection that was opened for the ping has gone back to the pool: one opened, none
    // lent, one idle.
    EXPECT_EQ(stats.idle, 1u);
    EXPECT_EQ(stats.lent, 0u);
    EXPECT_EQ(stats.opened, 1u);
}

TEST_F(ConnectTest, EndOfStreamHelloIsAccepted) {
    const std::string out = connectCapturing([](ServerSide& side) -> asio::awaitable<void> {
        if (!co_await side.ReadClientHello()) co_return;
        // An end of stream carries no revision or time zone, so the client has to go on without
        // them. The addendum and the ping read next show that it does.
        co_await side.SendEndOfStream();
        if (!co_await side.ReadAddendum()) co_return;  // revision 54460 stays in force
        if (co_await side.ReadPacketCode() == clickhouse::client_packet::ping) co_await side.SendPong();
        co_await side.Stall();
    });
    EXPECT_EQ(out, "");
    ASSERT_TRUE(result_);
    EXPECT_TRUE(*result_) << result_->error().Message();
}

TEST_F(ConnectTest, ConnectSetsTheHandleOnlyOnSuccess) {
    {
        // The block ends the refusing server before the second one starts, since both need the
        // same fixed port.
        testsupport::ScriptedServerOptions options;
        options.port = databasePort;
        ScriptedServer refusing(refuseHello(exception(516, "DB::Exception", "no", "")), options);
        ASSERT_TRUE(refusing.Listening()) << refusing.Error();
        ::testing::internal::CaptureStdout();
        Connect();
        ::testing::internal::GetCapturedStdout();
        // The refused login must leave the handle empty. The later success then shows that a
        // failed attempt does not stand in the way of the next.
        EXPECT_EQ(Connection, nullptr);
    }
    testsupport::ScriptedServerOptions options;
    options.port = databasePort;
    ScriptedServer server(answerPings(), options);
    ASSERT_TRUE(server.Listening()) << server.Error();
    Connect();
    ASSERT_NE(Connection, nullptr);
    EXPECT_EQ(Connection->Stats().idle, 1u);
    // This counts connections to the second server alone, so one successful Connect() used a
    // single connection for the greeting and the ping.
    EXPECT_EQ(server.Accepted(), 1u);
}

}  // namespace
}  // namespace storage
