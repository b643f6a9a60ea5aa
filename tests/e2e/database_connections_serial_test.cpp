// Many connections at once: measurements keep flowing into the real server through the
// service while ten thousand kept-alive connections lie open, and while a hundred
// senders trickle their request heads in one byte a second. The latency figures are
// printed for comparison, never asserted.

#include "tests/e2e/database_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dbtest {
namespace {

// Each test runs the same timed load twice, first with nothing else open and then beside a crowd
// of other connections, and requires every measurement to be answered 202 and to be found in the
// table. runLoad posts from several threads and merges their tallies after joining them. All rows
// of a test carry one marker from RunMarker, so the closing row count covers that run alone. The
// baseline has to come before the extra connections are opened, or its figures would no longer be
// a baseline.
constexpr std::size_t heldCount = 10'000;
constexpr std::size_t slowCount = 100;
constexpr int loadSenders = 10;
constexpr auto baselineFor = 2s;
constexpr auto loadFor = 4s;
constexpr auto slowFor = 6s;

// Enough descriptors for the held connections on either side, and the rest.
constexpr rlim_t fileLimit = heldCount + 4096;

// Carries no body, so the tests expect 400 for it and the exchange adds nothing to the row counts
// checked at the end.
const std::string routeGet = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", routeTarget);

// Status 0 is what Sender::Post returns when it got no reply, so comparing Count(202) with Total()
// also catches lost answers.
struct Load {
    std::vector<std::chrono::nanoseconds> latencies;
    std::map<int, int> statuses;
    int Count(int status) const {
        const auto it = statuses.find(status);
        return it == statuses.end() ? 0 : it->second;
    }
    int Total() const {
        int n = 0;
        for (const auto& [status, count] : statuses) n += count;
        return n;
    }
};

// `loadSenders` keep-alive senders posting measurements as fast as they are answered,
// each one timed, for `length`.
Load runLoad(const std::string& marker, std::string_view phase, std::chrono::milliseconds length) {
    // One slot per thread, sized before any thread starts and not resized while they run, so the
    // threads can write without a lock.
    std::vector<Load> each(loadSenders);
    std::vector<std::thread> threads;
    const auto end = std::chrono::steady_clock::now() + length;
    for (int s = 0; s < loadSenders; ++s) {
        // The sender number is captured by value because the loop goes on changing it; what is
        // captured by reference lives until the joins below.
        threads.emplace_back([&, s] {
            Sender sender;
            Load& mine = each[static_cast<std::size_t>(s)];
            // The deadline is checked before a post, not during it, so a request begun in time is
            // finished and counted even if that overruns the length.
            for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
                const std::string body =
                    MeasurementJson(n, marker, fmt::format("/{}/{}/{}", phase, s, n), 200, 1, "GET");
                const auto start = std::chrono::steady_clock::now();
                const int status = sender.Post(body);
                // Failed posts are timed too, and a sender's first sample includes opening its
                // connection.
                mine.latencies.push_back(std::chrono::steady_clock::now() - start);
                ++mine.statuses[status];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    Load all;
    for (const Load& l : each) {
        all.latencies.insert(all.latencies.end(), l.latencies.begin(), l.latencies.end());
        for (const auto& [status, count] : l.statuses) all.statuses[status] += count;
    }
    return all;
}

std::string statusText(const Load& load) {
    std::string text;
    for (const auto& [status, count] : load.statuses) text += fmt::format(" {}: {}", status, count);
    return text;
}

// Sends a request without a body on every connection, then reads every reply; the
// number answered with `status`.
std::size_t exchangeOnAll(std::vector<Connection>& connections, int status) {
    // All requests go out before the first reply is read, so the service has them outstanding
    // together. A failed send is not checked here; it shows up as a missing reply in the count.
    for (Connection& c : connections) c.Send(routeGet);
    std::size_t answered = 0;
    for (Connection& c : connections) {
        const std::optional<e2e::Reply> reply = c.Read(60s);
        if (reply && reply->status == status) ++answered;
    }
    return answered;
}

class ManyConnectionsTest : public FrontAndService {
protected:
    // SetUp calls this before it starts the front and the service, so both child processes inherit
    // the raised limit along with the test itself.
    void BeforeStart() override { ASSERT_TRUE(RaiseFileLimit(fileLimit)); }
};

TEST_F(ManyConnectionsTest, MeasurementsAreAnsweredWhileTenThousandKeptAliveConnectionsStayOpen) {
    const std::string m = RunMarker("held");
    const Load baseline = runLoad(m, "baseline", baselineFor);

    std::vector<Connection> held;
    held.reserve(heldCount);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < heldCount; ++i) {
        held.emplace_back(servicePort);
        if (!held.back().connected()) ++refused;
    }
    ASSERT_EQ(refused, 0u) << "connections not accepted";
    // One request each makes them kept-alive connections the service has served.
    ASSERT_EQ(exchangeOnAll(held, 400), heldCount) << "held connections answered on their first request";

    const Load loaded = runLoad(m, "held", loadFor);

    // Every held connection is still open and still served.
    EXPECT_EQ(exchangeOnAll(held, 400), heldCount) << "held connections answered on their second request";
    held.clear();

    std::cout << fmt::format("measurements with nothing else open: {}\n", Percentiles(baseline.latencies))
              << fmt::format("measurements while {} kept-alive connections are held: {}\n", heldCount,
                             Percentiles(loaded.latencies));

    EXPECT_EQ(baseline.Count(202), baseline.Total()) << statusText(baseline);
    EXPECT_EQ(loaded.Count(202), loaded.Total()) << statusText(loaded);
    EXPECT_GT(loaded.Total(), 0);
    std::uint64_t rows = 0;
    ASSERT_TRUE(CountRows(db_, fmt::format("service = '{}'", m), &rows));
    // A row is expected for each 202 and for nothing else: a lost or doubled insert breaks the
    // equality.
    EXPECT_EQ(rows, static_cast<std::uint64_t>(baseline.Count(202) + loaded.Count(202)));
}

TEST_F(ManyConnectionsTest, SendersOfOneHeadByteASecondDoNotHoldUpTheOthers) {
    const std::string m = RunMarker("slow");
    const Load baseline = runLoad(m, "baseline", baselineFor);

    std::vector<Connection> slow;
    std::vector<std::string> heads, bodies;
    for (std::size_t i = 0; i < slowCount; ++i) {
        slow.emplace_back(servicePort);
        ASSERT_TRUE(slow.back().connected());
        bodies.push_back(MeasurementJson(static_cast<std::int64_t>(i), m, fmt::format("/slow/{}", i), 200, 1, "PUT"));
        heads.push_back(RouteRequest(bodies.back()));
        // Cutting the body off the end leaves just the head, whose Content-Length still fits the
        // body that is sent later.
        heads.back().resize(heads.back().size() - bodies.back().size());
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::size_t sent = 0;  // head bytes sent on each slow connection
    std::thread trickle([&] {
        std::unique_lock lock(mutex);
        // Stops one byte short of the head's end, so no slow request can complete while the load
        // runs. The first head serves as the bound because its body is the shortest, which makes
        // its Content-Length no longer than the others.
        while (!stop && sent + 1 < heads.front().size()) {
            for (std::size_t i = 0; i < slowCount; ++i) slow[i].Send(std::string_view(heads[i]).substr(sent, 1));
            ++sent;
            // Waiting releases the mutex, which is what lets the main thread set the flag, and a
            // stop ends the pause early. With slowFor at 6 s, about six bytes go out on each
            // connection.
            wake.wait_for(lock, 1s, [&] { return stop; });
        }
    });
    const Load loaded = runLoad(m, "beside-slow", slowFor);
    {
        // The flag changes under the mutex so the trickling thread cannot miss the wake-up. The
        // lock must be gone before the join, because that thread needs it again to leave its wait.
        std::lock_guard lock(mutex);
        stop = true;
    }
    wake.notify_all();
    trickle.join();

    // The slow senders finish their requests at once, and each is served in full.
    std::size_t slowStored = 0;
    for (std::size_t i = 0; i < slowCount; ++i) {
        // Continues at the first byte not yet sent: with sent at 6, bytes 0 to 5 have gone and the
        // rest starts at byte 6. Reading sent without the lock is fine after the join.
        slow[i].Send(heads[i].substr(sent) + bodies[i]);
    }
    for (std::size_t i = 0; i < slowCount; ++i) {
        const std::optional<e2e::Reply> reply = slow[i].Read();
        if (reply && reply->status == 202) ++slowStored;
    }

    std::cout << fmt::format("measurements with nothing else open: {}\n", Percentiles(baseline.latencies))
              << fmt::format("measurements beside {} senders of one head byte a second ({} bytes each so far): {}\n",
                             slowCount, sent, Percentiles(loaded.latencies));

    // Without this a trickle that hardly ran would let the test pass without having shown
    // anything.
    EXPECT_GE(sent, 3u) << "the slow senders had barely begun";
    EXPECT_EQ(baseline.Count(202), baseline.Total()) << statusText(baseline);
    EXPECT_EQ(loaded.Count(202), loaded.Total()) << statusText(loaded);
    EXPECT_GT(loaded.Total(), 0);
    EXPECT_EQ(slowStored, slowCount) << "slow senders answered 202 once their requests were complete";
    std::uint64_t rows = 0;
    ASSERT_TRUE(CountRows(db_, fmt::format("service = '{}'", m), &rows));
    // The slow requests carry the same marker as the load, so their rows belong in the sum.
    EXPECT_EQ(rows, static_cast<std::uint64_t>(baseline.Count(202) + loaded.Count(202)) + slowStored);
}

}  // namespace
}  // namespace dbtest
