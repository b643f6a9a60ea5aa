// Opening a server connection against the scripted server: dial, TLS, hello,
// negotiation, addendum, and the connection's own reads, deadline and reuse test.

#include "platform/clickhouse/client.h"
#include "platform/clickhouse/connection.h"
#include "tests/platform/clickhouse/scripted_settings.h"
#include "tests/support/client_helpers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <future>
#include <mutex>

namespace clickhouse {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using chtest::ScriptedSettings;
using testsupport::ScriptedServer;
using testsupport::ServerSide;

// Opens connections and runs their operations on an io_context of the test's own
// thread (a single thread is a strand).
class ConnectionTest : public ::testing::Test {
protected:
    ConnectionTest() : tls_(asio::ssl::context::tls_client) {
        // The trust_ member is already built when this body runs, so its setup for the test CA is
        // in place before the default locations are read.
        tls_.set_default_verify_paths();
        // An OpenSSL client context does not check the peer unless told to, and the TrustTest
        // cases that must fail depend on this check.
        tls_.set_verify_mode(asio::ssl::verify_peer);
    }

    // Drives io_ on the calling thread until the coroutine's future is ready. Between two calls
    // nothing on io_ advances, so an expired timer or an arrived byte is noticed only in the next
    // call. An io_context that has run out of work stays stopped, and without the restart run_one
    // would return at once and the loop would spin forever.
    template <class T>
    T run(asio::awaitable<T> work) {
        std::future<T> done = asio::co_spawn(io_, std::move(work), asio::use_future);
        // Only until the work is done: a pending deadline timer must not be run out.
        io_.restart();
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
        // An exception that escaped the coroutine is rethrown here, in the test body.
        return done.get();
    }

    // The connection works on io_'s executor, so its later operations must also go through run().
    // Tests hold it in a local variable, which is gone before the fixture's members are destroyed.
    Result<std::shared_ptr<ServerConnection>> open(const Settings& settings) {
        return run(ServerConnection::Open(io_.get_executor(), tls_, settings));
    }

    // Declared first so that it is constructed before tls_ loads its certificates, and destroyed
    // last.
    testsupport::ScopedCertFile trust_{testsupport::TestCa::Trusted().CaFile()};
    asio::io_context io_;
    asio::ssl::context tls_;
};

// Records, under a mutex, what the server side saw.
struct Seen {
    // The scripts write from the server's thread while the test thread reads.
    std::mutex mutex;
    // Stays empty when no complete client hello could be read.
    std::optional<testsupport::ClientHello> hello;
    std::string afterHello;  // bytes the client sent after the hello, up to its ping
    std::string serverName;  // SNI
    std::string peer;        // the client's address as the server sees it

    // The callable runs with the mutex held and must not call set or get itself, because
    // std::mutex is not recursive.
    void set(auto&& f) {
        std::lock_guard lock(mutex);
        f();
    }
    // Plain auto returns a copy, so no reference to a guarded field outlives the lock.
    auto get(auto&& f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

// Greets at `revision`, then records every byte up to and including the ping (code
// 4) and answers Pong.
ScriptedServer::Script recordingScript(Seen& seen, testsupport::HelloReply reply) {
    // The script keeps a reference to seen, so tests declare their Seen before the server and it
    // is destroyed after it. The reply is copied into the closure.
    return [&seen, reply](ServerSide& side) -> asio::awaitable<void> {
        // The result is null when the client sent no server name, which is recorded as an empty
        // string.
        const char* sni = SSL_get_servername(side.TlsStream().native_handle(), TLSEXT_NAMETYPE_host_name);
        const auto remote = side.TlsStream().next_layer().remote_endpoint();
        seen.set([&] {
            seen.serverName = sni != nullptr ? sni : "";
            // Written as address:port, the form that LocalAddress() is compared with.
            seen.peer = remote.address().to_string() + ":" + std::to_string(remote.port());
        });
        std::optional<testsupport::ClientHello> hello = co_await side.ReadClientHello();
        // Stored before the reply goes out, so once an opening has succeeded the test can read
        // hello, serverName and peer without waiting.
        seen.set([&] { seen.hello = hello; });
        if (!hello || !co_await side.SendHello(reply)) co_return;
        for (;;) {
            // One byte at a time, so that nothing after the ping is taken and an early end still
            // leaves the bytes seen so far. An addendum of a single zero byte cannot be mistaken
            // for the ping.
            std::optional<std::string> byte = co_await side.ReadBytes(1);
            if (!byte) co_return;
            seen.set([&] { seen.afterHello += *byte; });
            if (*byte == "\x04") break;
        }
        // By the time the client has its Pong, afterHello is complete, so a finished ping exchange
        // is the test's signal to compare it.
        co_await side.SendPong();
        co_await side.Stall();
    };
}

// Checks the hello twice: field by field as the server parsed it, then as raw bytes.
TEST_F(ConnectionTest, HelloCarriesTheClientsFields) {
    Seen seen;
    ScriptedServer server(recordingScript(seen, {}));
    ASSERT_TRUE(server.Listening()) << server.Error();
    Settings settings = ScriptedSettings(server.Address());
    settings.user = "someone";
    settings.password = "pa55 word";
    auto connection = open(settings);
    ASSERT_TRUE(connection) << connection.error().Message();
    const auto hello = seen.get([&] { return seen.hello; });
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->clientName, ClientName());
    // The version and revision are written as literals, so a change to what the client announces
    // has to be made here too.
    EXPECT_EQ(hello->versionMajor, 2u);
    EXPECT_EQ(hello->versionMinor, 36u);
    EXPECT_EQ(hello->revision, 54460u);
    // The test replaces only user and password; the database name comes with the scripted
    // settings.
    EXPECT_EQ(hello->database, "quorvane");
    EXPECT_EQ(hello->user, "someone");
    EXPECT_EQ(hello->password, "pa55 word");
    std::string expected;
    WireWriter writer(expected);
    WriteClientHello(writer, "quorvane", "someone", "pa55 word");
    // The byte comparison also catches a changed field order or an extra field, which the parsed
    // fields would not show.
    EXPECT_EQ(hello->raw, expected);
    // The server name is the host part of the address alone, without the port.
    EXPECT_EQ(seen.get([&] { return seen.serverName; }), "localhost");
    EXPECT_EQ((*connection)->Server().name, "ClickHouse");
    EXPECT_EQ((*connection)->Server().timeZone, "Etc/UTC");
}

struct RevisionCase {
    const char* what;
    std::uint64_t serverRevision;
    bool opens;
    // The lower of the server's revision and the client's 54460. Not looked at when opens is
    // false.
    std::uint64_t negotiated;
    // May begin with a zero byte, so its length cannot be found with strlen.
    const char* afterHello;  // what reaches the server before (and with) the ping
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class RevisionTest : public ConnectionTest, public ::testing::WithParamInterface<RevisionCase> {};

// A server at 54470 gives a connection revision of 54460, while Server().revision still reports
// the 54470 it announced.
TEST_P(RevisionTest, NegotiatesTheLowerRevisionAndSendsTheAddendumFrom54458) {
    const RevisionCase& c = GetParam();
    Seen seen;
    testsupport::HelloReply reply;
    reply.revision = c.serverRevision;
    ScriptedServer server(recordingScript(seen, reply));
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto connection = open(ScriptedSettings(server.Address()));
    if (!c.opens) {
        ASSERT_FALSE(connection);
        EXPECT_TRUE(connection.error().Is(Errc::revisionTooOld)) << connection.error().Message();
        return;
    }
    ASSERT_TRUE(connection) << connection.error().Message();
    EXPECT_EQ((*connection)->Revision(), c.negotiated);
    EXPECT_EQ((*connection)->Server().revision, c.serverRevision);
    // The opening can return while the addendum is still on its way. The Pong comes only after the
    // script has recorded everything up to the ping.
    Result<void> pinged = run(PingExchange(**connection, 5s));
    ASSERT_TRUE(pinged) << pinged.error().Message();
    // A leading zero byte means addendum plus ping, two bytes; otherwise the ping alone, one byte.
    // The case with an empty string has already returned above.
    EXPECT_EQ(seen.get([&] { return seen.afterHello; }), std::string(c.afterHello, c.afterHello[0] == 0 ? 2 : 1));
}

// The cases sit on both sides of each boundary: 54031 and 54032 for the minimum, 54457 and 54458
// for the addendum, 54460 and 54470 for the client's own revision. The first field becomes the
// test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Revisions, RevisionTest,
    ::testing::Values(RevisionCase{"below_minimum_54031_fails", 54031, false, 0, ""},
                      RevisionCase{"minimum_54032_opens", 54032, true, 54032, "\x04"},
                      RevisionCase{"debian_54412", 54412, true, 54412, "\x04"},
                      RevisionCase{"no_addendum_54457", 54457, true, 54457, "\x04"},
                      RevisionCase{"addendum_from_54458", 54458, true, 54458, "\x00\x04"},
                      RevisionCase{"client_revision_54460", 54460, true, 54460, "\x00\x04"},
                      RevisionCase{"newer_server_keeps_54460", 54470, true, 54460, "\x00\x04"}),
    [](const ::testing::TestParamInfo<RevisionCase>& info) { return std::string(info.param.what); });

// An end of stream in place of a server hello still opens the connection. With no revision to
// compare, the client's 54460 stands, which is above 54458 and so brings the addendum, and the
// server's name stays empty.
TEST_F(ConnectionTest, EndOfStreamHelloKeepsTheClientRevisionAndSendsTheAddendum) {
    Seen seen;
    ScriptedServer server([&](ServerSide& side) -> asio::awaitable<void> {
        if (!co_await side.ReadClientHello()) co_return;
        co_await side.SendEndOfStream();
        std::optional<std::string> next = co_await side.ReadBytes(1);
        // A failed read is stored as "none", so the wait below ends quickly and the comparison
        // fails with a readable value.
        seen.set([&] { seen.afterHello = next.value_or("none"); });
        co_await side.Stall();
    });
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto connection = open(ScriptedSettings(server.Address()));
    ASSERT_TRUE(connection) << connection.error().Message();
    EXPECT_EQ((*connection)->Revision(), 54460u);
    EXPECT_TRUE((*connection)->Server().name.empty());
    // No ping is exchanged here, so nothing tells the client when the server has read the byte;
    // the test has to poll.
    EXPECT_TRUE(testsupport::Eventually([&] { return seen.get([&] { return !seen.afterHello.empty(); }); }));
    // Built by count, because a string made from the literal "\0" would be empty.
    EXPECT_EQ(seen.get([&] { return seen.afterHello; }), std::string(1, '\0'));
}

// Scripts that answer the hello in some way that must fail the opening.
struct FailedHelloCase {
    const char* what;
    // Runs once the client's hello has been read whole, so it decides only the reply.
    std::function<asio::awaitable<void>(ServerSide&)> answer;
    // An ASSERT in here leaves only this function, not the test that calls it.
    std::function<void(const Error&)> check;
};

// The message repeats the exception's name in front, as "DB::Exception: Wrong password...". The
// case that sends it expects the client to have removed that prefix.
ServerException sampleException() {
    ServerException e;
    e.code = 193;
    e.name = "DB::Exception";
    e.message = "DB::Exception: Wrong password for user default";
    e.stackTrace = "0. frame\n1. frame";
    return e;
}

class FailedHelloTest : public ConnectionTest, public ::testing::WithParamInterface<FailedHelloCase> {};

TEST_P(FailedHelloTest, OpeningFailsWithTheRightError) {
    // The function is copied into the closure, so the server's thread does not touch the test
    // parameter.
    ScriptedServer server([answer = GetParam().answer](ServerSide& side) -> asio::awaitable<void> {
        if (!co_await side.ReadClientHello()) co_return;
        co_await answer(side);
    });
    ASSERT_TRUE(server.Listening()) << server.Error();
    Settings settings = ScriptedSettings(server.Address());
    // Short, because the silent server has to run it out. The other answers must be handled within
    // it, or their check would see helloTimeout instead.
    settings.helloTimeout = 300ms;
    auto connection = open(settings);
    ASSERT_FALSE(connection);
    GetParam().check(connection.error());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedHelloTest,
    ::testing::Values(
        FailedHelloCase{"exception_is_the_server_exception",
                        [](ServerSide& side) -> asio::awaitable<void> {
                            ServerException e = sampleException();
                            // One nested exception shows that the chain is read to its end and
                            // attached to the outer error.
                            e.nested.push_back(ServerException{81, "DB::Other", "inner", "", {}});
                            co_await side.SendException(e);
                            side.Close();
                        },
                        [](const Error& error) {
                            ASSERT_TRUE(error.IsServerException()) << error.Message();
                            EXPECT_EQ(error.Exception()->code, 193);
                            EXPECT_EQ(error.Exception()->message, "Wrong password for user default");
                            EXPECT_EQ(error.Exception()->stackTrace, "0. frame\n1. frame");
                            ASSERT_EQ(error.Exception()->nested.size(), 1u);
                            EXPECT_EQ(error.Exception()->nested[0].code, 81);
                        }},
        FailedHelloCase{"other_packet_is_unexpected",
                        [](ServerSide& side) -> asio::awaitable<void> {
                            // A well-formed packet of the wrong kind, so the failure is about the
                            // order of packets and not their bytes.
                            co_await side.SendPong();
                            co_await side.Stall();
                        },
                        [](const Error& error) { EXPECT_TRUE(error.Is(Errc::unexpectedPacket)) << error.Message(); }},
        FailedHelloCase{"unknown_time_zone",
                        [](ServerSide& side) -> asio::awaitable<void> {
                            testsupport::HelloReply reply;
                            reply.timeZone = "Mars/Olympus_Mons";
                            co_await side.SendHello(reply);
                            co_await side.Stall();
                        },
                        [](const Error& error) { EXPECT_TRUE(error.Is(Errc::unknownTimeZone)) << error.Message(); }},
        FailedHelloCase{"time_zone_leaving_the_database",
                        [](ServerSide& side) -> asio::awaitable<void> {
                            testsupport::HelloReply reply;
                            // A name that climbs out of the zone directory has to give the same
                            // error as a zone that does not exist, even where the path leads to a
                            // real file.
                            reply.timeZone = "../../../../etc/passwd";
                            co_await side.SendHello(reply);
                            co_await side.Stall();
                        },
                        [](const Error& error) { EXPECT_TRUE(error.Is(Errc::unknownTimeZone)) << error.Message(); }},
        FailedHelloCase{"hello_cut_short_then_closed",
                        [](ServerSide& side) -> asio::awaitable<void> {
                            // The length 7 is given because the first byte is zero. The string
                            // announces ten bytes and five arrive. The literal is split since C is
                            // a hex digit and would otherwise join the \x0a escape.
                            const std::string bytes("\x00\x0a" "Click", 7);
                            co_await side.Send(bytes);
                            side.Close();
                        },
                        [](const Error& error) {
                            EXPECT_FALSE(error.IsServerException());
                            EXPECT_TRUE(error.Is(Errc::connectionClosed)) << error.Message();
                        }},
        FailedHelloCase{"exception_cut_short_is_no_server_exception",
                        [](ServerSide& side) -> asio::awaitable<void> {
                            // The code c1 00 00 00 is 193 in little-endian order. The name
                            // announces 13 bytes and only 7 follow, so the half-read exception
                            // must be reported as a closed connection and not as the server's own
                            // error.
                            const std::string bytes("\x02\xc1\x00\x00\x00\x0d" "DB::Exc", 13);
                            co_await side.Send(bytes);
                            side.Close();
                        },
                        [](const Error& error) {
                            EXPECT_FALSE(error.IsServerException());
                            EXPECT_TRUE(error.Is(Errc::connectionClosed)) << error.Message();
                        }},
        FailedHelloCase{"exception_with_bad_flag_is_malformed",
                        [](ServerSide& side) -> asio::awaitable<void> {
                            const std::string bytes("\x02\xc1\x00\x00\x00\x01N\x01m\x01s\x02", 13);
                            co_await side.Send(bytes);
                            // The server stays connected, so the error can come only from the flag
                            // 2, where 0 or 1 is expected, and not from the stream ending.
                            co_await side.Stall();
                        },
                        [](const Error& error) {
                            EXPECT_FALSE(error.IsServerException());
                            EXPECT_TRUE(error.Is(Errc::malformedPacket)) << error.Message();
                        }},
        FailedHelloCase{"silent_server_hits_the_hello_limit",
                        [](ServerSide& side) -> asio::awaitable<void> { co_await side.Stall(); },
                        [](const Error& error) { EXPECT_TRUE(error.Is(Errc::helloTimeout)) << error.Message(); }}),
    [](const ::testing::TestParamInfo<FailedHelloCase>& info) { return std::string(info.param.what); });

TEST_F(ConnectionTest, StalledTlsHandshakeEndsAtTheDialLimit) {
    testsupport::ScriptedServerOptions options;
    // The server accepts the TCP connection but never answers the TLS handshake.
    options.handshake = false;
    ScriptedServer server([](ServerSide& side) -> asio::awaitable<void> { co_await side.Stall(); }, options);
    ASSERT_TRUE(server.Listening()) << server.Error();
    Settings settings = ScriptedSettings(server.Address());
    settings.dialTimeout = 300ms;
    auto connection = open(settings);
    ASSERT_FALSE(connection);
    EXPECT_TRUE(connection.error().Is(Errc::dialTimeout)) << connection.error().Message();
    // One accepted connection shows that the TCP connect succeeded, so the dial limit ran out
    // during the handshake and covers both steps.
    EXPECT_EQ(server.Accepted(), 1u);
}

TEST_F(ConnectionTest, RefusedConnectionFailsWithoutWaitingForTheLimit) {
    // A numeric address needs no name lookup and gives a single endpoint, so the refusal is the
    // final result.
    Settings settings = ScriptedSettings("127.0.0.1:" + std::to_string(testsupport::UnusedPort()));
    settings.dialTimeout = std::chrono::hours(1);  // a wait would hang the test, not pass it
    auto connection = open(settings);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().Code(), asio::error::connection_refused) << connection.error().Message();
}

// The first address is refused and the second cannot be parsed. Neither may end the search, so the
// opening succeeds with the third.
TEST_F(ConnectionTest, AddressesAreTriedInOrder) {
    Seen seen;
    ScriptedServer server(recordingScript(seen, {}));
    ASSERT_TRUE(server.Listening()) << server.Error();
    Settings settings = ScriptedSettings("localhost:" + std::to_string(testsupport::UnusedPort()));
    settings.addresses.push_back("not an address");
    settings.addresses.push_back(server.Address());
    auto connection = open(settings);
    ASSERT_TRUE(connection) << connection.error().Message();
    EXPECT_EQ(server.Accepted(), 1u);
}

struct TrustCase {
    const char* what;
    // A function, so that the certificate is issued when the test runs and not when the parameter
    // list is built.
    std::function<testsupport::ServerCertificate()> certificate;
    std::string address;  // "" for localhost:port
    bool opens;
};

class TrustTest : public ConnectionTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustTest, VerifiesChainAndName) {
    Seen seen;
    testsupport::ScriptedServerOptions options;
    options.certificate = GetParam().certificate();
    ScriptedServer server(recordingScript(seen, {}), options);
    ASSERT_TRUE(server.Listening()) << server.Error();
    // The host used for dialing is also the name that is verified, so an IP case is checked
    // against the certificate's IP entries and not its DNS names.
    const std::string address =
        GetParam().address.empty() ? server.Address() : GetParam().address + ":" + std::to_string(server.Port());
    auto connection = open(ScriptedSettings(address));
    if (GetParam().opens) {
        ASSERT_TRUE(connection) << connection.error().Message();
        return;
    }
    ASSERT_FALSE(connection);
    EXPECT_FALSE(connection.error().IsServerException());
    // Only the category is compared, since the exact code depends on the TLS library. It still
    // tells a rejected certificate from a refused or timed-out connection.
    EXPECT_EQ(connection.error().Code().category(), asio::error::get_ssl_category()) << connection.error().Message();
    // The hello carries user and password, so it must not be sent before the certificate has been
    // accepted.
    EXPECT_FALSE(seen.get([&] { return seen.hello.has_value(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TrustTest,
    ::testing::Values(
        TrustCase{"trusted_for_localhost", [] { return testsupport::TestCa::Trusted().Localhost(); }, "", true},
        TrustCase{"ip_literal_against_ip_san", [] { return testsupport::TestCa::Trusted().Localhost(); }, "127.0.0.1",
                  true},
        TrustCase{"untrusted_ca", [] { return testsupport::TestCa::Untrusted().Localhost(); }, "", false},
        TrustCase{"issued_for_another_name",
                  [] { return testsupport::TestCa::Trusted().Issue("DNS:other.invalid"); }, "", false},
        TrustCase{"ip_not_in_san", [] { return testsupport::TestCa::Trusted().Issue("DNS:localhost"); }, "127.0.0.1",
                  false}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.what); });

// The TLS server name extension allows host names only, not IP addresses. The script sets
// serverName before it reads the hello, so the empty string is a recorded result here.
TEST_F(ConnectionTest, IpLiteralSendsNoServerName) {
    Seen seen;
    ScriptedServer server(recordingScript(seen, {}));
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto connection = open(ScriptedSettings("127.0.0.1:" + std::to_string(server.Port())));
    ASSERT_TRUE(connection) << connection.error().Message();
    EXPECT_EQ(seen.get([&] { return seen.serverName; }), "");
}

TEST_F(ConnectionTest, SocketOptionsAndLocalAddress) {
    Seen seen;
    ScriptedServer server(recordingScript(seen, {}));
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto connection = open(ScriptedSettings(server.Address()));
    ASSERT_TRUE(connection) << connection.error().Message();
    // Over loopback no address translation lies between, so the client's own endpoint equals the
    // one the server sees.
    EXPECT_EQ((*connection)->LocalAddress(), seen.get([&] { return seen.peer; }));
    const int fd = (*connection)->TlsStream().next_layer().native_handle();
    // A lambda that returns a value cannot use ASSERT, so a failed call is reported by the EXPECT
    // and leaves -1 behind.
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
        return value;
    };
    // For on/off options only nonzero is promised, so the exact value is not compared.
    EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
    // With these three values a peer that has vanished is given up after about 15 + 9 * 15 = 150
    // seconds of silence.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 9);
}

// After the greeting the server runs `then`.
ScriptedServer::Script greetThen(std::function<asio::awaitable<void>(ServerSide&)> then) {
    // Holds its own copy of the function, so a temporary lambda can be passed in.
    return [then](ServerSide& side) -> asio::awaitable<void> {
        if (!co_await side.Greet(54460)) co_return;
        co_await then(side);
    };
}

TEST_F(ConnectionTest, ReadPacketRetriesUntilThePacketIsWhole) {
    ScriptedServer server(greetThen([](ServerSide& side) -> asio::awaitable<void> {
        // A string packet split over three writes with pauses between them.
        co_await side.Send("\x0b\x05he");
        co_await side.Sleep(20ms);
        co_await side.Send("l");
        co_await side.Sleep(20ms);
        co_await side.Send("lo\x04");
        co_await side.Stall();
    }));
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto connection = open(ScriptedSettings(server.Address()));
    ASSERT_TRUE(connection) << connection.error().Message();
    // Counts how often the decoder starts over. Each attempt begins at the packet's first byte, so
    // the decoder keeps its results in locals and can be repeated without harm.
    int calls = 0;
    auto decode = [&calls](WireReader& r) -> Result<std::string> {
        ++calls;
        std::uint64_t code = 0;
        std::string text;
        r.VarUInt(code);
        r.String(text);
        return text;
    };
    Result<std::string> text = run((*connection)->ReadPacket(decode));
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "hello");
    // Not exactly three, because TCP may deliver several writes together.
    EXPECT_GE(calls, 2);
    // The byte after the packet stays for the next read.
    Result<std::uint64_t> next = run((*connection)->ReadPacket([](WireReader& r) -> Result<std::uint64_t> {
        std::uint64_t code = 0;
        r.VarUInt(code);
        return code;
    }));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 4u);
}

TEST_F(ConnectionTest, PacketLargerThanTheBufferLimitIsMalformed) {
    ScriptedServer server(greetThen([](ServerSide& side) -> asio::awaitable<void> {
        std::string packet;
        WireWriter w(packet);
        w.VarUInt(1);
        // Announces 1048576 bytes, of which 204800 are sent: more than the limit of 65536, yet
        // never a whole string. Without the limit the read would wait for the rest, as the server
        // then stalls.
        w.VarUInt(1 << 20);  // announces a megabyte
        packet += std::string(200 * 1024, 'x');
        co_await side.Send(packet);
        co_await side.Stall();
    }));
    ASSERT_TRUE(server.Listening()) << server.Error();
    Settings settings = ScriptedSettings(server.Address());
    settings.maxPacketBytes = 64 * 1024;
    auto connection = open(settings);
    ASSERT_TRUE(connection) << connection.error().Message();
    Result<int> read = run((*connection)->ReadPacket([](WireReader& r) -> Result<int> {
        std::uint64_t code = 0;
        r.VarUInt(code);
        r.SkipString();
        return 0;
    }));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(Errc::malformedPacket)) << read.error().Message();
    // The stream is left in the middle of a packet, where no later read could find a packet's
    // start.
    EXPECT_TRUE((*connection)->IsClosed());
}

TEST_F(ConnectionTest, DeadlineAbortsThePendingReadAndClosesTheConnection) {
    ScriptedServer server(greetThen([](ServerSide& side) -> asio::awaitable<void> { co_await side.Stall(); }));
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto connection = open(ScriptedSettings(server.Address()));
    ASSERT_TRUE(connection) << connection.error().Message();
    ServerConnection& c = **connection;
    // The error passed here is the one the aborted read must report, so a caller can tell which of
    // its limits ran out.
    c.SetDeadline(ServerConnection::Clock::now() + 100ms, Errc::insertTimeout);
    Result<int> read = run(c.ReadPacket([](WireReader& r) -> Result<int> {
        std::uint64_t code = 0;
        r.VarUInt(code);
        return 0;
    }));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(Errc::insertTimeout)) << read.error().Message();
    EXPECT_TRUE(c.IsClosed());
    // The connection stays closed: later writes fail and the reuse test refuses it.
    Result<void> write = run(c.Write("\x04"));
    ASSERT_FALSE(write);
    EXPECT_FALSE(c.PassesReuseTest());
}

TEST_F(ConnectionTest, LiftedDeadlineDoesNotFire) {
    ScriptedServer server(greetThen([](ServerSide& side) -> asio::awaitable<void> {
        co_await side.ReadBytes(1);
        co_await side.Sleep(150ms);
        co_await side.SendPong();
        co_await side.Stall();
    }));
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto connection = open(ScriptedSettings(server.Address()));
    ASSERT_TRUE(connection) << connection.error().Message();
    ServerConnection& c = **connection;
    // The Pong comes about 150 ms after the ping, well past this 50 ms. A deadline still in force
    // would end the read with readTimeout.
    c.SetDeadline(ServerConnection::Clock::now() + 50ms, Errc::readTimeout);
    ASSERT_TRUE(run(c.Write("\x04")));  // arms the timer
    // No handler runs between the two run() calls, so the timer cannot act before it is lifted
    // here.
    c.ClearDeadline();
    Result<std::uint64_t> code = run(c.ReadPacket([](WireReader& r) -> Result<std::uint64_t> {
        std::uint64_t value = 0;
        r.VarUInt(value);
        return value;
    }));
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(*code, 4u);
    EXPECT_FALSE(c.IsClosed());
}

struct ReuseCase {
    const char* what;
    std::function<asio::awaitable<void>(ServerSide&)> afterGreeting;
};

class ReuseTest : public ConnectionTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(ReuseTest, PeekSeesWhatTheServerDid) {
    std::promise<void> go;
    // Shared because the script's closure has to be copyable, which a plain std::future would
    // prevent.
    std::shared_future<void> goSignal = go.get_future().share();
    ScriptedServer server(greetThen([goSignal, then = GetParam().afterGreeting](ServerSide& side) -> asio::awaitable<void> {
        // Wait for the test's go (polled: the server thread must keep running).
        while (goSignal.wait_for(0s) != std::future_status::ready) co_await side.Sleep(2ms);
        co_await then(side);
    }));
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto connection = open(ScriptedSettings(server.Address()));
    ASSERT_TRUE(connection) << connection.error().Message();
    // Must come before the go signal, as it shows that the later failure is due to the server's
    // action. The call needs no run(), since it is not a coroutine.
    EXPECT_TRUE((*connection)->PassesReuseTest()) << "a silent server leaves the connection reusable";
    go.set_value();
    // The close or the byte takes a moment to arrive, so the result is polled.
    EXPECT_TRUE(testsupport::Eventually([&] { return !(*connection)->PassesReuseTest(); }));
}

INSTANTIATE_TEST_SUITE_P(
    ServerActions, ReuseTest,
    ::testing::Values(ReuseCase{"server_closed", [](ServerSide& side) -> asio::awaitable<void> {
                                    side.Close();
                                    co_return;
                                }},
                      ReuseCase{"byte_waiting", [](ServerSide& side) -> asio::awaitable<void> {
                                    // An unrequested byte would be read as the start of the next
                                    // request's answer, so it rules out reuse just as a close
                                    // does.
                                    co_await side.Send("\x04");
                                    co_await side.Stall();
                                }}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace clickhouse
