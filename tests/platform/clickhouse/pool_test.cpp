// The pool's rules, with shortened limits, against the scripted server: reuse without
// a new hello, the test before reuse, the idle limit, the lifetime, the sweep, the
// slots with their FIFO of waiters and the acquire time-out.

#include "platform/clickhouse/client.h"
#include "tests/platform/clickhouse/scripted_settings.h"
#include "tests/support/client_helpers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace clickhouse {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::RunOnClient;
using testsupport::ScriptedServer;
using testsupport::ServerSide;

// What the server did after its greeting, for the connection of a given index.
enum class AfterPong { stay, close, strayByte };

// Shared setup for the pool tests. A test first changes the limits in settings_, then calls
// startServer, which fills in the address, and only then open. The counters tell which side ended
// a connection, something the client's own statistics don't show.
class PoolTest : public ::testing::Test {
protected:
    // A server that greets, answers pings, and notes when a client closed.
    void startServer(std::function<AfterPong(std::size_t index)> afterPong = [](std::size_t) { return AfterPong::stay; },
                     std::function<bool(std::size_t index)> refuse = [](std::size_t) { return false; }) {
        // Both functions are captured by value, because connections are handled long after
        // startServer has returned and its parameters are gone.
        server_ = std::make_unique<ScriptedServer>([this, afterPong, refuse](ServerSide& side) -> asio::awaitable<void> {
            if (refuse(side.Index())) {
                // The refusal answers the client's hello, so that has to be read first.
                if (!co_await side.ReadClientHello()) co_return;
                const ServerException refused{193, "DB::Exception", "Wrong password", "", {}};
                co_await side.SendException(refused);
                co_return;
            }
            if (!co_await side.Greet(clientRevision)) co_return;
            for (;;) {
                std::optional<std::uint64_t> code = co_await side.ReadPacketCode();
                // The normal way out of the loop: the client has closed and the optional is empty.
                // Any packet other than a ping ends it too.
                if (code != client_packet::ping) break;
                if (!co_await side.SendPong()) break;
                // Asked after every pong, with the connection's index, so one test can treat the
                // first connection differently from its replacements.
                const AfterPong next = afterPong(side.Index());
                if (next == AfterPong::close) {
                    side.Close();
                    // Raised after the close, so a test that sees the count knows the close has
                    // already been made.
                    closedByServer_.fetch_add(1);
                    co_return;
                }
                if (next == AfterPong::strayByte) {
                    // A byte nobody asked for. The connection stays open and the loop goes on, so
                    // only the waiting data can give it away.
                    co_await side.Send("\x01");
                    strayBytes_.fetch_add(1);
                }
            }
            // Reached only by leaving the loop. Refused connections and those the server closed
            // return earlier and are not counted here.
            closedByClient_.fetch_add(1);
        });
        // An ASSERT in a helper returns from the helper only, so the calling test would still go
        // on.
        ASSERT_TRUE(server_->Listening()) << server_->Error();
        settings_.addresses = {server_->Address()};
    }

    std::shared_ptr<Client> open() { return Client::Open(settings_); }

    testsupport::ScopedCertFile trust_{testsupport::TestCa::Trusted().CaFile()};
    Settings settings_ = chtest::ScriptedSettings();
    std::unique_ptr<ScriptedServer> server_;
    // The counters are atomic because the server's handlers raise them while the test's thread
    // polls them.
    std::atomic<int> closedByServer_{0};
    std::atomic<int> closedByClient_{0};
    std::atomic<int> strayBytes_{0};
};

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // as_tuple hands back a cancelled wait as a value instead of throwing; the value is ignored,
    // so the sleep may simply end early.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls from inside a coroutine, so the client's threads keep running.
asio::awaitable<bool> eventually(std::function<bool()> condition) {
    // Gives up after 2000 waits of 5 ms, about ten seconds, so that a hung condition fails the
    // test instead of blocking it.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) co_return true;
        co_await sleepFor(5ms);
    }
    // One last look, for a condition that came true during the final sleep.
    co_return condition();
}

TEST_F(PoolTest, SecondPingReusesTheConnectionWithoutANewHello) {
    startServer();
    auto client = open();
    ASSERT_TRUE(testsupport::PingNow(client));
    ASSERT_TRUE(testsupport::PingNow(client));
    ASSERT_TRUE(testsupport::PingNow(client));
    // Counted by the server, so this shows independently of the client's statistics that no second
    // connection was made.
    EXPECT_EQ(server_->Accepted(), 1u);
    EXPECT_EQ(client->Stats().opened, 1u);
    EXPECT_EQ(client->Stats().idle, 1u);
    EXPECT_EQ(client->Stats().lent, 0u);
}

struct PeekCase {
    const char* what;
    AfterPong afterFirstPong;
};

// PoolTest is already a gtest Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class PeekTest : public PoolTest, public ::testing::WithParamInterface<PeekCase> {};

// The first ping leaves one idle connection, which the server then spoils. The next taker must
// notice that before using it and get a new connection, with no error reaching the caller.
TEST_P(PeekTest, IdleConnectionThatFailsThePeekIsReplaced) {
    const AfterPong action = GetParam().afterFirstPong;
    // Only connection 0 is spoiled. Its replacement behaves, otherwise the second ping's
    // connection would be hit as well.
    startServer([action](std::size_t index) { return index == 0 ? action : AfterPong::stay; });
    auto client = open();
    ASSERT_TRUE(testsupport::PingNow(client));
    ASSERT_EQ(client->Stats().idle, 1u);
    // Each case raises just one of the two counters, so their sum tells when the server has acted
    // in either case.
    ASSERT_TRUE(Eventually([&] { return closedByServer_.load() + strayBytes_.load() == 1; }));
    // What the server did reaches the client's socket just after; give loopback a moment.
    std::this_thread::sleep_for(100ms);
    const Result<void> second = testsupport::PingNow(client);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(server_->Accepted(), 2u);
    EXPECT_EQ(client->Stats().opened, 2u);
    // The replacement is pooled and the spoiled one is gone, which leaves one idle connection and
    // not two.
    EXPECT_EQ(client->Stats().idle, 1u);
}

INSTANTIATE_TEST_SUITE_P(ServerActions, PeekTest,
                         ::testing::Values(PeekCase{"server_closed_the_idle_connection", AfterPong::close},
                                           PeekCase{"byte_waiting_on_the_idle_connection", AfterPong::strayByte}),
                         [](const ::testing::TestParamInfo<PeekCase>& info) { return std::string(info.param.what); });

TEST_F(PoolTest, AtMostFiveStayIdleTheRestAreClosed) {
    startServer();
    auto client = open();
    const std::size_t opened = RunOnClient(client, [](std::shared_ptr<Client> c) -> asio::awaitable<std::size_t> {
        std::vector<Lease> leases;
        // All seven are held together, so none can be served from an earlier release and seven
        // connections are opened.
        for (int i = 0; i < 7; ++i) {
            Result<Lease> lease = co_await c->Acquire();
            // Returning 0 makes the comparison with 7 after the run fail, so a failed acquire
            // isn't missed.
            if (!lease) co_return 0;
            leases.push_back(std::move(*lease));
        }
        const std::size_t lent = c->Stats().lent;
        for (Lease& lease : leases) lease.Release(true);
        co_return lent;
    });
    EXPECT_EQ(opened, 7u);
    const PoolStats stats = client->Stats();
    EXPECT_EQ(stats.lent, 0u);
    EXPECT_EQ(stats.idle, 5u);
    EXPECT_EQ(stats.opened, 7u);
    // Seven released less five kept leaves two to close. The server learns of it a little later,
    // hence the wait.
    EXPECT_TRUE(Eventually([&] { return closedByClient_.load() == 2; })) << closedByClient_.load();
}

TEST_F(PoolTest, ReleaseRules) {
    startServer();
    auto client = open();
    RunOnClient(client, [](std::shared_ptr<Client> c) -> asio::awaitable<void> {
        {
            Result<Lease> lease = co_await c->Acquire();
            // An ASSERT can't be used here, since its plain return isn't allowed in a coroutine.
            // An expectation with co_return takes its place.
            EXPECT_TRUE(lease);
            if (!lease) co_return;
            lease->Release(true);
            // Releasing empties the lease, so its destructor has nothing left to give back.
            EXPECT_FALSE(*lease);
            EXPECT_EQ(c->Stats().idle, 1u) << "sound goes to idle";
        }
        {
            // Gets the connection that the first block left idle, which is why closing it brings
            // the idle count to 0.
            Result<Lease> lease = co_await c->Acquire();
            if (!lease) co_return;
            lease->Release(false);
            EXPECT_EQ(c->Stats().idle, 0u) << "after a failure it is closed";
        }
        {
            Result<Lease> lease = co_await c->Acquire();
            if (!lease) co_return;
            // The holder closes the connection but still releases it as sound; the pool has to
            // look at the connection itself and not just trust the argument.
            lease->Connection().Close();
            lease->Release(true);
            EXPECT_EQ(c->Stats().idle, 0u) << "a closed connection is never pooled";
        }
        {
            Result<Lease> lease = co_await c->Acquire();
            if (!lease) co_return;
            EXPECT_EQ(c->Stats().lent, 1u);
        }  // dropped without Release
        EXPECT_EQ(c->Stats().lent, 0u) << "a dropped lease frees its slot";
        EXPECT_EQ(c->Stats().idle, 0u) << "and closes its connection";
    });
    // The first connection served the first two leases.
    EXPECT_EQ(client->Stats().opened, 3u);
    // One connection was released as failed, one closed by its holder and one dropped, so the
    // server must see three ends.
    EXPECT_TRUE(Eventually([&] { return closedByClient_.load() == 3; })) << closedByClient_.load();
}

TEST_F(PoolTest, LifetimeEndsReuse) {
    settings_.connectionLifetime = 200ms;
    startServer();
    auto client = open();
    ASSERT_TRUE(testsupport::PingNow(client));
    ASSERT_EQ(client->Stats().idle, 1u);
    // Waits past the 200 ms lifetime while the connection lies idle.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(testsupport::PingNow(client));
    EXPECT_EQ(client->Stats().opened, 2u) << "the aged idle connection was not reused";

    // Released after its lifetime: closed, not idle.
    RunOnClient(client, [](std::shared_ptr<Client> c) -> asio::awaitable<void> {
        Result<Lease> lease = co_await c->Acquire();
        if (!lease) co_return;
        // The lease itself is now held for longer than the lifetime, so age has to be checked at
        // release as well as before reuse.
        co_await sleepFor(300ms);
        lease->Release(true);
    });
    EXPECT_EQ(client->Stats().idle, 0u);
}

TEST_F(PoolTest, SweepClosesIdleConnectionsPastTheirLifetime) {
    settings_.connectionLifetime = 150ms;
    settings_.sweepInterval = 50ms;
    startServer();
    auto client = open();
    ASSERT_TRUE(testsupport::PingNow(client));
    // Nothing is acquired or released after the ping, so only the sweep can bring the count down
    // to 0.
    EXPECT_TRUE(Eventually([&] { return client->Stats().idle == 0; }));
    // The sweep must really close the socket and not merely forget the connection.
    EXPECT_TRUE(Eventually([&] { return closedByClient_.load() == 1; }));
}

TEST_F(PoolTest, SweepKeepsYoungIdleConnections) {
    // Only the interval is shortened, so the sweep runs often while the connection is still far
    // from its lifetime.
    settings_.sweepInterval = 20ms;
    startServer();
    auto client = open();
    ASSERT_TRUE(testsupport::PingNow(client));
    std::this_thread::sleep_for(200ms);  // several sweeps
    EXPECT_EQ(client->Stats().idle, 1u);
    ASSERT_TRUE(testsupport::PingNow(client));
    // Still 1, so the idle connection seen above is the original and not a replacement.
    EXPECT_EQ(client->Stats().opened, 1u);
}

TEST_F(PoolTest, EleventhTakerTimesOutWhileTenAreLent) {
    // The eleventh taker waits this long in full before it fails.
    settings_.acquireTimeout = 150ms;
    startServer();
    auto client = open();
    RunOnClient(client, [](std::shared_ptr<Client> c) -> asio::awaitable<void> {
        std::vector<Lease> leases;
        for (int i = 0; i < 10; ++i) {
            Result<Lease> lease = co_await c->Acquire();
            EXPECT_TRUE(lease) << i;
            if (!lease) co_return;
            leases.push_back(std::move(*lease));
        }
        EXPECT_EQ(c->Stats().lent, 10u);
        Result<Lease> eleventh = co_await c->Acquire();
        EXPECT_FALSE(eleventh);
        if (!eleventh) {
            EXPECT_TRUE(eleventh.error().Is(Errc::acquireTimeout)) << eleventh.error().Message();
        }
        // The taker that timed out must leave the queue; otherwise the next freed slot would be
        // handed to someone who is no longer waiting.
        EXPECT_EQ(c->Stats().waiting, 0u);
        EXPECT_EQ(c->Stats().lent, 10u);
        // A freed slot serves the next taker at once.
        leases.back().Release(true);
        // The lease was emptied by the release above, so destroying it doesn't free the slot
        // twice.
        leases.pop_back();
        Result<Lease> next = co_await c->Acquire();
        EXPECT_TRUE(next);
    });
    // The remaining leases were dropped when the coroutine's locals were destroyed, which frees
    // their slots without a Release.
    EXPECT_EQ(client->Stats().lent, 0u);
    EXPECT_EQ(client->Stats().opened, 10u) << "the released connection was reused";
}

// All ten slots are taken, three waiters queue one after another, and then one slot at a time is
// freed. The order in which they are served must be the order in which they came.
TEST_F(PoolTest, WaitersGetFreedSlotsInArrivalOrder) {
    startServer();
    auto client = open();
    std::mutex mutex;
    std::vector<int> served;
    std::atomic<int> finished{0};
    std::atomic<bool> releaseAll{false};
    RunOnClient(client, [&](std::shared_ptr<Client> c) -> asio::awaitable<void> {
        std::vector<Lease> leases;
        for (int i = 0; i < 10; ++i) {
            Result<Lease> lease = co_await c->Acquire();
            if (!lease) co_return;
            leases.push_back(std::move(*lease));
        }
        auto waiter = [&](int id) {
            // id is captured by value, as the spawned coroutine outlives this call. The test's
            // locals are captured by reference, which is why the outer coroutine waits for all
            // three waiters before it ends.
            asio::co_spawn(c->Executor(),
                           c->Run([&, id](std::shared_ptr<Client> inner) -> asio::awaitable<void> {
                               Result<Lease> lease = co_await inner->Acquire();
                               EXPECT_TRUE(lease) << id;
                               {
                                   // The lock ends with this block, before the next co_await. A
                                   // coroutine may resume on another thread, and a mutex must be
                                   // unlocked by the thread that locked it.
                                   std::lock_guard lock(mutex);
                                   served.push_back(id);
                               }
                               // Held until the end, so each freed slot serves one waiter.
                               co_await eventually([&] { return releaseAll.load(); });
                               if (lease) lease->Release(true);
                               finished.fetch_add(1);
                           }),
                           asio::detached);
        };
        for (int id = 1; id <= 3; ++id) {
            waiter(id);
            // The next waiter starts only once this one is counted as waiting. Without that the
            // arrival order would be up to the scheduler and the test would prove nothing.
            EXPECT_TRUE(co_await eventually([&] { return c->Stats().waiting == static_cast<std::size_t>(id); }));
        }
        auto servedSoFar = [&] {
            std::lock_guard lock(mutex);
            // Returns a copy made under the lock, so the caller can look at it while waiters add
            // to the original.
            return served;
        };
        for (int freed = 1; freed <= 3; ++freed) {
            leases.pop_back();  // dropped: closed, slot freed
            EXPECT_TRUE(co_await eventually([&] { return servedSoFar().size() == static_cast<std::size_t>(freed); }));
            // Freeing a slot takes exactly one waiter off the queue: 2 remain after the first,
            // then 1, then 0.
            EXPECT_EQ(c->Stats().waiting, static_cast<std::size_t>(3 - freed));
        }
        releaseAll = true;
        // Must come before the coroutine returns, because the waiters still refer to the test's
        // locals.
        EXPECT_TRUE(co_await eventually([&] { return finished.load() == 3; }));
    });
    EXPECT_EQ(served, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(client->Stats().lent, 0u);
}

// Ten leases held, each after one ping, and ten takers queued behind them. The held
// leases are then let go in one burst: the client runs on one io thread, so no taker runs
// before the last of them. Each taker pings over what it got and releases it sound.
struct HandOverCase {
    const char* what;
    // Passed to Release for each held lease.
    bool releaseSound;
    AfterPong afterHeldPong;  // what the server does after the pong on a held connection
    std::uint64_t opened;     // connections opened in all
};

class HandOverTest : public PoolTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTest, FreedSlotsAndReleasedConnectionsReachTheWaiters) {
    const HandOverCase& c = GetParam();
    constexpr std::size_t slots = 10;
    settings_.ioThreads = 1;
    // The held leases are opened first and have the indices 0 to 9. Connections opened later have
    // higher ones and always behave, so a taker's replacement isn't spoiled in turn.
    startServer([&c](std::size_t index) { return index < slots ? c.afterHeldPong : AfterPong::stay; });
    auto client = open();
    std::atomic<int> takersPinged{0};
    std::atomic<std::size_t> mostLent{0};
    RunOnClient(client, [&](std::shared_ptr<Client> self) -> asio::awaitable<void> {
        std::vector<Lease> held;
        for (std::size_t i = 0; i < slots; ++i) {
            Result<Lease> lease = co_await self->Acquire();
            EXPECT_TRUE(lease) << i;
            if (!lease) co_return;
            // The pong to this ping is what triggers the server's action on the held connection.
            const Result<void> pinged = co_await PingExchange(lease->Connection(), 5s);
            EXPECT_TRUE(pinged) << i;
            held.push_back(std::move(*lease));
        }
        if (c.afterHeldPong == AfterPong::strayByte) {
            // All ten stray bytes must be sent before the leases are released, or some connections
            // would still look fit for reuse.
            EXPECT_TRUE(co_await eventually([&] { return strayBytes_.load() == static_cast<int>(slots); }));
            co_await sleepFor(100ms);  // until the bytes have reached the client's sockets
        }
        for (std::size_t i = 0; i < slots; ++i) {
            asio::co_spawn(self->Executor(),
                           self->Run([&](std::shared_ptr<Client> inner) -> asio::awaitable<void> {
                               Result<Lease> lease = co_await inner->Acquire();
                               EXPECT_TRUE(lease);
                               if (!lease) co_return;
                               std::size_t lent = inner->Stats().lent;
                               std::size_t seen = mostLent.load();
                               // Keeps the highest count seen; a failed exchange reloads seen, and
                               // the loop ends once that is no longer below lent.
                               while (lent > seen && !mostLent.compare_exchange_weak(seen, lent)) {
                               }
                               const Result<void> pinged = co_await PingExchange(lease->Connection(), 5s);
                               EXPECT_TRUE(pinged) << pinged.error().Message();
                               lease->Release(pinged.has_value());
                               takersPinged.fetch_add(1);
                           }),
                           asio::detached);
        }
        // All ten takers have to be in the queue before the burst, otherwise a late one could find
        // a free slot and never wait at all.
        EXPECT_TRUE(co_await eventually([&] { return self->Stats().waiting == slots; }));
        for (Lease& lease : held) lease.Release(c.releaseSound);
        // Also keeps the locals alive that the takers hold by reference.
        EXPECT_TRUE(co_await eventually([&] { return takersPinged.load() == static_cast<int>(slots); }));
    });
    const PoolStats stats = client->Stats();
    // Sound releases hand over the ten existing connections, so the total stays 10. Failed
    // releases, and sound ones with a byte waiting, make each taker open its own: 10 + 10 = 20.
    EXPECT_EQ(stats.opened, c.opened);
    EXPECT_EQ(server_->Accepted(), c.opened);
    // Even while old connections are being closed and new ones opened, the takers must not exceed
    // the slots.
    EXPECT_LE(mostLent.load(), slots);
    EXPECT_EQ(stats.lent, 0u);
    EXPECT_EQ(stats.waiting, 0u);
    EXPECT_EQ(stats.idle, 5u) << "ten sound releases, five kept";
}

INSTANTIATE_TEST_SUITE_P(
    Releases, HandOverTest,
    ::testing::Values(HandOverCase{"sound_releases_serve_the_waiters_without_new_connections", true,
                                   AfterPong::stay, 10},
                      HandOverCase{"failed_releases_are_closed_and_the_waiters_open_anew", false,
                                   AfterPong::stay, 20},
                      HandOverCase{"released_connections_that_fail_the_peek_are_replaced", true,
                                   AfterPong::strayByte, 20}),
    [](const ::testing::TestParamInfo<HandOverCase>& info) { return std::string(info.param.what); });

TEST_F(PoolTest, FailedOpeningFreesTheSlot) {
    // With a single slot, one that wasn't given back after the refusal would leave the second ping
    // waiting until the 200 ms acquire limit and fail it.
    settings_.maxOpen = 1;
    settings_.acquireTimeout = 200ms;
    // Only connection 0 is refused, so the second attempt can succeed if it gets the slot.
    startServer([](std::size_t) { return AfterPong::stay; }, [](std::size_t index) { return index == 0; });
    auto client = open();
    const Result<void> refused = testsupport::PingNow(client);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().IsServerException());
    // The failed handshake has already returned its slot by the time the caller gets the error.
    EXPECT_EQ(client->Stats().lent, 0u);
    const Result<void> second = testsupport::PingNow(client);
    EXPECT_TRUE(second) << second.error().Message();
}

}  // namespace
}  // namespace clickhouse
