// Many inserts at once through one client: each batch has a connection of its own, so
// rows never meet on one connection, and every one is acknowledged.

#include "platform/clickhouse/insert.h"
#include "tests/platform/clickhouse/insert_helpers.h"
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace clickhouse {
namespace {

using namespace std::chrono_literals;
using namespace std::literals;
using testsupport::ServerSide;

// Eight threads each run ten one-row inserts in sequence through one client, 80 in all, against a
// script that serves several statements on the same connection.
TEST(InsertConcurrency, EveryConcurrentRowArrivesOnItsOwnExchange) {
    testsupport::ScopedCertFile trust(testsupport::TestCa::Trusted().CaFile());
    inserttest::Recorder recorder;
    // Exchanges in flight at once, from the statement to the end of stream.
    std::atomic<int> active{0};
    std::atomic<int> mostActive{0};
    const std::string header = inserttest::HeaderPacket(clientRevision, {{"n", "Int64"}, {"who", "String"}});
    testsupport::ScriptedServer server([&](ServerSide& side) -> awaitable<void> {
        if (!co_await side.Greet(clientRevision)) co_return;
        // Takes the statement packets, so that recorder holds row packets alone and its size can
        // be compared with the number of inserts.
        inserttest::Recorder ignored;
        while (co_await inserttest::TakeStatement(side, clickhouse::clientRevision, ignored)) {
            const int now = ++active;
            // Raises the maximum without a lock. With now = 7 and seen = 5, if another thread
            // stores 6 first, the exchange fails, reloads seen as 6 and tries again; it stops once
            // seen is at least now.
            for (int seen = mostActive.load(); now > seen && !mostActive.compare_exchange_weak(seen, now);) {
            }
            if (!co_await side.Send(header)) break;
            std::optional<std::string> row = co_await inserttest::ReadDataPacket(side, clientRevision);
            // The second packet ends the insert's data. The row is recorded only after it has
            // arrived.
            if (!row || !co_await inserttest::ReadDataPacket(side, clientRevision)) break;
            recorder.Add(*row);
            co_await side.Sleep(2ms);  // keeps several exchanges in flight at once
            // Lowered before the end of stream, because the client may start its next exchange as
            // soon as it receives that, and both would then be counted.
            --active;
            if (!co_await side.SendEndOfStream()) break;
        }
    });
    ASSERT_TRUE(server.Listening()) << server.Error();
    Settings settings;
    settings.addresses = {server.Address()};
    settings.database = "quorvane";
    settings.user = "default";
    auto client = Client::Open(settings);

    constexpr int threads = 8;
    constexpr int perThread = 10;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is copied because the loop changes it. Everything else is shared by
        // reference and outlives the workers, which are joined below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string who = "thread " + std::to_string(t);
                const inserttest::InsertOutcome outcome =
                    inserttest::RunInsert(client, "INSERT INTO t (n, who)", {std::int64_t{i}, std::string_view(who)});
                if (outcome.stoppedAt == inserttest::Stage::done) ++succeeded;
            }
        });
    }
    for (std::thread& w : workers) w.join();

    EXPECT_EQ(succeeded.load(), threads * perThread);
    EXPECT_EQ(recorder.Packets().size(), static_cast<std::size_t>(threads * perThread));
    EXPECT_LE(mostActive.load(), 10) << "at most ten connections lent out";
    const PoolStats stats = client->Stats();
    // Every batch has given its connection back by the time the workers are joined.
    EXPECT_EQ(stats.lent, 0u);
    EXPECT_LE(stats.idle, 5u);
}

}  // namespace
}  // namespace clickhouse
