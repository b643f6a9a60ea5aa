// Many concurrent take/release cycles against the scripted server, for the race
// detector: more takers than slots, leases released sound, released as failed and
// dropped, pings from plain threads beside them, and the sweep running throughout.

#include "platform/clickhouse/client.h"
#include "tests/support/client_helpers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace clickhouse {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::ScriptedServer;
using testsupport::ServerSide;

// More takers than the ten slots, so some of them have to queue.
constexpr int takers = 16;
constexpr int cyclesPerTaker = 40;
constexpr int pingThreads = 4;
constexpr int pingsPerThread = 25;

TEST(PoolConcurrencyTest, ManyTakersShareTenSlots) {
    testsupport::ScopedCertFile trust(testsupport::TestCa::Trusted().CaFile());
    ScriptedServer server([](ServerSide& side) -> asio::awaitable<void> {
        if (!co_await side.Greet(clientRevision)) co_return;
        // Serves pings until something else comes back, which includes the empty result after the
        // client has closed the connection.
        while (co_await side.ReadPacketCode() == client_packet::ping) {
            if (!co_await side.SendPong()) co_return;
        }
    });
    ASSERT_TRUE(server.Listening()) << server.Error();
    Settings settings;
    settings.addresses = {server.Address()};
    settings.database = "quorvane";
    settings.user = "default";
    // Several io threads let the takers' coroutines really run at the same time.
    settings.ioThreads = 4;
    settings.sweepInterval = 5ms;
    settings.connectionLifetime = 200ms;  // the sweep and the age checks see real work
    auto client = Client::Open(settings);

    std::atomic<int> maxLent{0};
    std::atomic<int> failures{0};
    std::vector<std::future<int>> done;
    for (int t = 0; t < takers; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because the futures are waited for before the test's locals go away.
        done.push_back(asio::co_spawn(
            client->Executor(),
            client->Run([&, t](std::shared_ptr<Client> c) -> asio::awaitable<int> {
                int ok = 0;
                for (int i = 0; i < cyclesPerTaker; ++i) {
                    Result<Lease> lease = co_await c->Acquire();
                    if (!lease) {
                        failures.fetch_add(1);
                        continue;
                    }
                    // Read while this taker holds its lease, so the sample counts at least one.
                    const int lent = static_cast<int>(c->Stats().lent);
                    int seen = maxLent.load();
                    // Raises the maximum without a lock. A failed exchange loads the current value
                    // into seen, so a taker with 7 stops once another has stored 9, while one with
                    // 9 tries again over a 7.
                    while (lent > seen && !maxLent.compare_exchange_weak(seen, lent)) {
                    }
                    Result<void> pinged = co_await PingExchange(lease->Connection(), 5s);
                    if (!pinged) {
                        failures.fetch_add(1);
                        // The lease goes out of scope without a Release, so this connection isn't
                        // reused.
                        continue;
                    }
                    ++ok;
                    // Over 40 cycles each taker releases 10 leases as failed, drops 10 and returns
                    // 20 sound. Adding t shifts the pattern, so that neighbouring takers mix the
                    // kinds at any moment.
                    switch ((t + i) % 4) {
                        case 0: lease->Release(false); break;
                        case 1: break;  // dropped
                        default: lease->Release(true); break;
                    }
                }
                co_return ok;
            }),
            asio::use_future));
    }
    std::vector<std::thread> pingers;
    std::atomic<int> pingFailures{0};
    for (int p = 0; p < pingThreads; ++p) {
        pingers.emplace_back([&] {
            for (int i = 0; i < pingsPerThread; ++i) {
                // A blocking ping from outside the io threads, competing with the coroutines for
                // the same slots.
                if (!testsupport::PingNow(client)) pingFailures.fetch_add(1);
            }
        });
    }
    int succeeded = 0;
    // get() waits for the taker and rethrows anything its coroutine threw.
    for (auto& f : done) succeeded += f.get();
    for (auto& p : pingers) p.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pingFailures.load(), 0);
    EXPECT_EQ(succeeded, takers * cyclesPerTaker);
    // The settings leave the number of slots at its default, which is the ten expected here.
    EXPECT_LE(maxLent.load(), 10);
    const PoolStats stats = client->Stats();
    EXPECT_EQ(stats.lent, 0u);
    EXPECT_EQ(stats.waiting, 0u);
    // An upper bound only, since the sweep may already have closed some of the idle connections.
    EXPECT_LE(stats.idle, 5u);
}

}  // namespace
}  // namespace clickhouse
