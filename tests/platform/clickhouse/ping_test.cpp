// The ping exchange through the client: Pong after Progress packets read by revision,
// and the failures that close the connection.

#include "platform/clickhouse/client.h"
#include "tests/platform/clickhouse/scripted_settings.h"
#include "tests/support/client_helpers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>

namespace clickhouse {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using chtest::ScriptedSettings;
using testsupport::ScriptedServer;
using testsupport::ServerSide;

// One scripted answer and what must follow from it: check looks at the ping's result, and
// idleAfter says whether the connection went back to the pool.
struct PingCase {
    const char* what;
    std::uint64_t revision;
    // The server's answer to the ping (after reading its code).
    std::function<asio::awaitable<void>(ServerSide&, std::uint64_t revision)> answer;
    // An ASSERT inside check leaves only that function, so the pool's counters are still examined
    // after a failed check.
    std::function<void(const Result<void>&)> check;
    bool idleAfter;
};

class PingTest : public ::testing::TestWithParam<PingCase> {
protected:
    // A fixture member, so it is in place before the test body opens a client and outlives the
    // locals of that body.
    testsupport::ScopedCertFile trust_{testsupport::TestCa::Trusted().CaFile()};
};

// Each case runs a real handshake and one ping. The server reads the ping's code, plays the case's
// answer and then stays silent, so the outcome depends on the answer alone.
TEST_P(PingTest, AnswerDecidesResultAndConnectionFate) {
    const PingCase& c = GetParam();
    ScriptedServer server([&c](ServerSide& side) -> asio::awaitable<void> {
        if (!co_await side.Greet(c.revision)) co_return;
        std::optional<std::uint64_t> code = co_await side.ReadPacketCode();
        // An empty optional compares unequal to the ping code too, so a connection that ended
        // without a packet also leaves here.
        if (code != client_packet::ping) co_return;
        // Both sides speak the lower of the two revisions, so the server must not send fields that
        // the client wouldn't read.
        co_await c.answer(side, std::min<std::uint64_t>(c.revision, clientRevision));
        // Keeps the connection open after the answer. If the handler returned here instead, the
        // silent cases could see a closed connection rather than the read time-out they expect.
        co_await side.Stall();
    });
    ASSERT_TRUE(server.Listening()) << server.Error();
    Settings settings = ScriptedSettings(server.Address());
    // Two of the cases wait this limit out in full, so it is kept short.
    settings.readTimeout = 300ms;
    auto client = Client::Open(settings);
    const Result<void> pinged = testsupport::PingNow(client);
    c.check(pinged);
    const PoolStats stats = client->Stats();
    // The slot must come back whatever the answer was.
    EXPECT_EQ(stats.lent, 0u);
    // After a failure nobody knows which bytes are still to come, so the connection must not be
    // pooled for the next user.
    EXPECT_EQ(stats.idle, c.idleAfter ? 1u : 0u);
    // Stays 1 after a failed ping as well: the handshake had succeeded, and the ping isn't retried
    // on a second connection.
    EXPECT_EQ(stats.opened, 1u);
}

// The error is touched only when the expectation fails, since gtest evaluates the streamed text
// only then.
void succeeded(const Result<void>& r) { EXPECT_TRUE(r) << r.error().Message(); }

// Progress values chosen so that a reader taking too few fields would meet 2
// (Exception) as the next code, and one taking too many would swallow the Pong.
Progress trickyProgress() { return Progress{7, 8, 9, 2, 2, 2}; }

// Cases that end in Pong leave the connection idle. All the others lose it, even the one with a
// complete and well-formed exception.
INSTANTIATE_TEST_SUITE_P(
    Answers, PingTest,
    ::testing::Values(
        PingCase{"pong", 54460,
                 [](ServerSide& side, std::uint64_t) -> asio::awaitable<void> { co_await side.SendPong(); },
                 succeeded, true},
        PingCase{"progress_then_pong_at_54460", 54460,
                 [](ServerSide& side, std::uint64_t rev) -> asio::awaitable<void> {
                     co_await side.SendProgress(trickyProgress(), rev);
                     // A second Progress makes sure the client keeps reading until the Pong
                     // instead of expecting at most one.
                     co_await side.SendProgress(trickyProgress(), rev);
                     co_await side.SendPong();
                 },
                 succeeded, true},
        PingCase{"progress_then_pong_at_54420", 54420,
                 [](ServerSide& side, std::uint64_t rev) -> asio::awaitable<void> {
                     // At this revision five values go out: 7, 8, 9, 2, 2. A reader that stopped
                     // after three would take the fourth for an Exception code, and one that
                     // wanted six would consume the Pong.
                     co_await side.SendProgress(trickyProgress(), rev);
                     co_await side.SendPong();
                 },
                 succeeded, true},
        PingCase{"progress_then_pong_at_54412", 54412,
                 [](ServerSide& side, std::uint64_t rev) -> asio::awaitable<void> {
                     // Only the first three values are sent at 54412, so the 2s move forward to
                     // where a reader stopping early would meet them. The zeros never reach the
                     // wire.
                     const Progress progress{7, 2, 2, 0, 0, 0};
                     co_await side.SendProgress(progress, rev);
                     co_await side.SendPong();
                 },
                 succeeded, true},
        PingCase{"exception_is_the_server_exception", 54460,
                 [](ServerSide& side, std::uint64_t) -> asio::awaitable<void> {
                     // Named, not a temporary: g++ 12 destroys braced temporaries in a
                     // co_await expression twice.
                     const ServerException busy{-5, "DB::Exception", "DB::Exception: busy", "trace", {}};
                     co_await side.SendException(busy);
                 },
                 [](const Result<void>& r) {
                     ASSERT_FALSE(r);
                     // Checked before Exception() is dereferenced below, as only an error of this
                     // kind is known to carry one.
                     ASSERT_TRUE(r.error().IsServerException()) << r.error().Message();
                     EXPECT_EQ(r.error().Exception()->code, -5);
                     // The message has passed through the decoder, which removed the name prefix
                     // that the server sent.
                     EXPECT_EQ(r.error().Exception()->message, "busy");
                 },
                 false},
        PingCase{"other_packet_is_unexpected", 54460,
                 [](ServerSide& side, std::uint64_t) -> asio::awaitable<void> { co_await side.SendEndOfStream(); },
                 [](const Result<void>& r) {
                     ASSERT_FALSE(r);
                     // The packet is a real one, but no answer to a ping, so the client gives up
                     // at once and doesn't skip it.
                     EXPECT_TRUE(r.error().Is(Errc::unexpectedPacket)) << r.error().Message();
                 },
                 false},
        PingCase{"stall_hits_the_read_limit", 54460,
                 [](ServerSide&, std::uint64_t) -> asio::awaitable<void> { co_return; },
                 [](const Result<void>& r) {
                     ASSERT_FALSE(r);
                     EXPECT_TRUE(r.error().Is(Errc::readTimeout)) << r.error().Message();
                 },
                 false},
        PingCase{"progress_then_silence_hits_the_read_limit", 54460,
                 [](ServerSide& side, std::uint64_t rev) -> asio::awaitable<void> {
                     // The Progress is complete, so the client is waiting for a new packet code
                     // when the time runs out. Progress alone doesn't count as an answer.
                     co_await side.SendProgress(trickyProgress(), rev);
                 },
                 [](const Result<void>& r) {
                     ASSERT_FALSE(r);
                     EXPECT_TRUE(r.error().Is(Errc::readTimeout)) << r.error().Message();
                 },
                 false},
        PingCase{"progress_cut_short_then_closed", 54460,
                 [](ServerSide& side, std::uint64_t) -> asio::awaitable<void> {
                     // The Progress code followed by two of its six fields; the connection then
                     // ends inside the body.
                     co_await side.Send("\x03\x01\x02");
                     side.Close();
                 },
                 [](const Result<void>& r) {
                     ASSERT_FALSE(r);
                     EXPECT_FALSE(r.error().IsServerException());
                     // The missing bytes are reported as a closed connection, not as a malformed
                     // packet.
                     EXPECT_TRUE(r.error().Is(Errc::connectionClosed)) << r.error().Message();
                 },
                 false},
        PingCase{"close_instead_of_pong", 54460,
                 [](ServerSide& side, std::uint64_t) -> asio::awaitable<void> {
                     side.Close();
                     // Without a co_ keyword in its body the lambda wouldn't be a coroutine and
                     // would have to return an awaitable itself.
                     co_return;
                 },
                 [](const Result<void>& r) {
                     ASSERT_FALSE(r);
                     EXPECT_TRUE(r.error().Is(Errc::connectionClosed)) << r.error().Message();
                 },
                 false}),
    [](const ::testing::TestParamInfo<PingCase>& info) { return std::string(info.param.what); });

// The server refuses during the handshake, before any ping is sent. The caller of the ping must
// get that same exception, with its code, and not a general connection error.
TEST(PingOpeningTest, FailedOpeningComesBackUnchanged) {
    testsupport::ScopedCertFile trust(testsupport::TestCa::Trusted().CaFile());
    ScriptedServer server([](ServerSide& side) -> asio::awaitable<void> {
        // The hello is read first, so that the exception arrives as the reply to it.
        if (!co_await side.ReadClientHello()) co_return;
        const ServerException refused{516, "DB::Exception", "Authentication failed", "st", {}};
        co_await side.SendException(refused);
    });
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto client = Client::Open(ScriptedSettings(server.Address()));
    const Result<void> pinged = testsupport::PingNow(client);
    ASSERT_FALSE(pinged);
    ASSERT_TRUE(pinged.error().IsServerException());
    EXPECT_EQ(pinged.error().Exception()->code, 516);
    const PoolStats stats = client->Stats();
    EXPECT_EQ(stats.lent, 0u);
    EXPECT_EQ(stats.idle, 0u);
    // opened counts finished handshakes only, so a refused one leaves it at 0, unlike the failed
    // pings above.
    EXPECT_EQ(stats.opened, 0u);
}

}  // namespace
}  // namespace clickhouse
