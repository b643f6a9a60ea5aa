// Many client connections through one front at once: each has its own session and its
// own connection to the real server, and every row lands once.

#include "tests/tools/front_fixture.h"

#include "platform/clickhouse/insert.h"
#include "tests/support/client_helpers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fronttest {
namespace {

namespace ch = clickhouse;

// Eight threads share one client and insert five rows each, one row per batch. The unique marker
// in the service column separates this run's rows from others in the table.
TEST_F(RealServerTest, ConcurrentInsertsThroughOneFrontAllLand) {
    constexpr int senders = 8;
    constexpr int rowsEach = 5;
    InProcessFront front(FrontOptions(server));
    ASSERT_NE(front.Port(), 0);
    ch::Settings settings = ClientSettings(server, front.Address());
    settings.maxOpen = senders;
    settings.maxIdle = senders;
    settings.ioThreads = 4;
    auto client = OpenClient(server, settings);
    const std::string marker = UniqueMarker("concurrent");

    std::vector<std::thread> threads;
    // Each thread writes only its own element and the main thread reads them after join, so no
    // lock is needed. A sender stops at its first failure.
    std::vector<std::string> failures(senders);
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < rowsEach; ++i) {
                // Gives each row a distinct id from 0 to 39: sender 3 at i = 2 writes 3 * 5 + 2 =
                // 17.
                const std::int64_t id = s * rowsEach + i;
                ch::Result<void> r = testsupport::RunOnClient(
                    client, [&](std::shared_ptr<ch::Client> c) -> ch::awaitable<ch::Result<void>> {
                        ch::Result<ch::InsertBatch> batch = co_await ch::PrepareInsert(*c, "INSERT INTO endpoints");
                        if (!batch) co_return batch.error();
                        if (auto a = batch->Append({id, std::string_view(marker), "/c", id, id, "POST"}); !a) {
                            co_return a.error();
                        }
                        co_return co_await batch->Send();
                    });
                if (!r) {
                    failures[s] = r.error().Message();
                    return;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int s = 0; s < senders; ++s) EXPECT_EQ(failures[s], "") << "sender " << s;

    // The expected line is 40, 40, 0, 39. Forty rows with forty distinct integers between 0 and 39
    // can only be the full set, so a lost row and a doubled one would both show.
    EXPECT_EQ(QueryRealServer(server, fmt::format("SELECT count(), uniqExact(timestamp), min(timestamp), max(timestamp) "
                                                  "FROM quorvane.endpoints WHERE service = '{}' FORMAT TSV",
                                                  marker)),
              fmt::format("{0}\t{0}\t0\t{1}\n", senders * rowsEach, senders * rowsEach - 1));
    // An upper bound, since a sender may reuse a connection that another has given back.
    EXPECT_LE(client->Stats().opened, static_cast<std::uint64_t>(senders));
}

// Stopping the front while clients hold connections ends every session; a client then
// notices on its next use.
TEST_F(RealServerTest, StoppingTheFrontEndsItsSessions) {
    // Held by pointer so that the front can be destroyed in the middle of the test while the
    // client lives on.
    auto front = std::make_unique<InProcessFront>(FrontOptions(server));
    ASSERT_NE(front->Port(), 0);
    ch::Settings settings = ClientSettings(server, front->Address());
    settings.maxOpen = 4;
    settings.maxIdle = 4;
    auto client = OpenClient(server, settings);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { EXPECT_TRUE(testsupport::PingNow(client)); });
    }
    for (std::thread& t : threads) t.join();
    // The pings may share a connection, so only one session is certain, not four.
    EXPECT_GE(front->Server().Sessions(), 1u);
    front->Server().Stop();
    // The session count is polled because sessions may still be winding down when Stop returns.
    EXPECT_TRUE(testsupport::Eventually([&] { return front->Server().Sessions() == 0; }));
    front.reset();  // joins its threads: nothing of it is left running
    EXPECT_FALSE(testsupport::PingNow(client));
}

}  // namespace
}  // namespace fronttest
