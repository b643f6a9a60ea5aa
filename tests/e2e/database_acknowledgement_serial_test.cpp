// Acknowledgements under load and faults: twenty senders post measurements with unique
// ids through the service and the front while the real server is stopped and started
// again twice. Whatever the service answered has to agree with what the table holds.

#include "tests/e2e/database_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace dbtest {
namespace {

// Sender threads post numbered measurements and record the status and time of each answer, while
// one more thread stops and starts the server when the shared count of answers reaches set marks.
// After the threads are joined, the test reads the rows back grouped by endpoint and compares each
// id's row count with its status. The id is written into the endpoint and the timestamp, which is
// what lets a row be traced to its request. The server must be running again before the table is
// read, and teardown starts it once more for whatever runs next.
constexpr int senderCount = 20;
constexpr int perSender = 1000;
// 20 senders with 1000 posts each give ids 0 to 19999, so the stops below fall at 5000 and 12000
// answers. Id 20000 is left for the one measurement sent after the restarts.
constexpr int idCount = senderCount * perSender;
// The server is stopped when this many ids have been answered, each time.
constexpr int stopAt[] = {idCount / 4, idCount * 3 / 5};
// This pause comes on top of the time that stopping and starting take.
constexpr auto downFor = 500ms;
// After a 500 a sender backs off as a client would, from the first wait doubling up
// to the longest: the server can take many seconds to stop (it may hang until it is
// killed) and to start again on a table of many parts, and without the back-off the
// ids would be used up while it is down.
constexpr std::chrono::milliseconds firstBackOff{50};
constexpr std::chrono::milliseconds longestBackOff{1000};

// Every tenth id goes out malformed (a string for the timestamp): answered 400, never stored.
bool malformed(int id) { return id % 10 == 7; }

std::string endpointOf(int id) { return fmt::format("/id/{}", id); }

std::string bodyOf(int id, const std::string& marker) {
    if (malformed(id)) {
        // The quotes around the last value turn the id into a string, which is the whole fault;
        // the marker and the endpoint stay right, so a row stored by mistake would still be found.
        return fmt::format(R"({{"service":"{}","endpoint":"{}","timestamp":"{}"}})", marker, endpointOf(id), id);
    }
    return MeasurementJson(id, marker, endpointOf(id), 200, id % 1000, "POST");
}

// Counts the answers in each whole second of the run, with times cut down and not rounded. A 202
// at 3.2 s and a 500 at 3.9 s give " 3s:1/0/1/0", in the order 202, 400, 500, other.
std::string timeline(const std::vector<int>& status, const std::vector<std::chrono::steady_clock::duration>& at) {
    std::map<long, std::map<int, int>> bySecond;
    for (std::size_t i = 0; i < status.size(); ++i) {
        ++bySecond[static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(at[i]).count())][status[i]];
    }
    std::string text;
    for (auto& [second, counts] : bySecond) {
        int other = 0;
        // Summed before the text is built, because the lookups there add zero entries for statuses
        // that did not occur.
        for (const auto& [st, count] : counts) other += st == 202 || st == 400 || st == 500 ? 0 : count;
        text += fmt::format(" {}s:{}/{}/{}/{}", second, counts[202], counts[400], counts[500], other);
    }
    return text;
}

class AcknowledgementTest : public FrontAndService {
protected:
    void TearDown() override {
        // Whatever happened, the shared server is left running.
        if (!db_.dir.empty()) {
            // The server may already be up; the test below also calls StartServer right after a
            // start.
            EXPECT_TRUE(StartServer(db_));
        }
        FrontAndService::TearDown();
    }
};

TEST_F(AcknowledgementTest, EveryIdAnswered202IsStoredOnceThroughTwoRestartsOfTheServer) {
    const std::string m = RunMarker("ack");
    // One slot more than the load needs, for the last measurement. The value -1 marks an id
    // without a recorded answer, which the checks report as a problem.
    std::vector<int> status(idCount + 1, -1);
    std::vector<std::chrono::steady_clock::duration> answeredAt(idCount + 1);
    std::atomic<int> answered{0};

    struct Fault {
        std::string what;
        int answers = 0;  // when it began
        std::chrono::steady_clock::duration began{}, ended{};
        ::testing::AssertionResult result = ::testing::AssertionSuccess();
    };
    std::vector<Fault> faults;
    auto faultsText = [](const std::vector<Fault>& list) {
        std::string text;
        for (const Fault& f : list) {
            text += fmt::format(" {} after {} answers, {:.1f}-{:.1f}s;", f.what, f.answers,
                                std::chrono::duration<double>(f.began).count(),
                                std::chrono::duration<double>(f.ended).count());
        }
        return text;
    };

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < senderCount; ++s) {
        senders.emplace_back([&, s] {
            Sender sender;
            std::chrono::milliseconds backOff{0};
            for (int k = 0; k < perSender; ++k) {
                // Each sender has its own range, for example 3000 to 3999 for sender 3. No two
                // threads write the same element, so the vectors need no lock, and the joins come
                // before the elements are read.
                const int id = s * perSender + k;
                const int st = sender.Post(bodyOf(id, m));
                status[static_cast<std::size_t>(id)] = st;
                answeredAt[static_cast<std::size_t>(id)] = std::chrono::steady_clock::now() - t0;
                // Every answer counts, whatever its status, so the marks are reached even while
                // the server is down.
                answered.fetch_add(1);
                // Repeated 500s wait 50, 100, 200, 400, 800 and then 1000 ms. The first doubling
                // of zero is lifted to 50 by the lower bound, and any other answer sets the wait
                // back to zero.
                backOff = st != 500 ? std::chrono::milliseconds(0)
                                    : std::clamp(2 * backOff, firstBackOff, longestBackOff);
                std::this_thread::sleep_for(backOff);
            }
        });
    }
    std::thread faulter([&] {
        auto run = [&](const char* what, auto action) {
            // The count and the time are taken before the action, so they say when the fault began
            // and not when it was over.
            Fault f{what, answered.load(), std::chrono::steady_clock::now() - t0, {}};
            f.result = action();
            f.ended = std::chrono::steady_clock::now() - t0;
            // Only this thread touches the list until it is joined. The results are kept here and
            // checked afterwards on the test's own thread.
            faults.push_back(f);
        };
        // Waiting for answers and not for a time places the faults at the same share of the load
        // on a fast or a slow machine.
        for (const int threshold : stopAt) {
            while (answered.load() < threshold) std::this_thread::sleep_for(5ms);
            run("stop", [&] { return StopServer(db_); });
            std::this_thread::sleep_for(downFor);
            run("start", [&] { return StartServer(db_); });
        }
    });
    for (std::thread& t : senders) t.join();
    // Taken before the fault thread is joined, so it measures the load and not a start that is
    // still under way.
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    faulter.join();
    for (const Fault& f : faults) EXPECT_TRUE(f.result) << f.what << " at " << f.answers << " answers";
    // Two marks with a stop and a start each make four. The later use of faults.back() needs a
    // list that is not empty and ends with the second start.
    ASSERT_EQ(faults.size(), 4u);

    // With the server back, the service stores again.
    ASSERT_TRUE(StartServer(db_));
    {
        Sender after;
        // Id 20000 is well-formed, since its last digit is not 7, so 202 is the answer to expect.
        status[idCount] = after.Post(bodyOf(idCount, m));
        answeredAt[idCount] = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(status[idCount], 202) << "a measurement after the restarts";
    }

    std::vector<std::vector<std::string>> groups;
    ASSERT_TRUE(QueryRows(db_,
                          fmt::format("SELECT endpoint, timestamp, count() FROM quorvane.endpoints WHERE service = '{}' "
                                      "GROUP BY endpoint, timestamp FORMAT TSV",
                                      m),
                          &groups));
    std::map<std::string, std::uint64_t> rowsOf;  // endpoint -> rows
    std::uint64_t rows = 0;
    for (const auto& g : groups) {
        ASSERT_EQ(g.size(), 3u);
        const std::uint64_t n = std::stoull(g[2]);
        // Added up and not assigned, because the query also groups by timestamp and one endpoint
        // could come back in several groups.
        rowsOf[g[0]] += n;
        rows += n;
        EXPECT_EQ(g[0], endpointOf(std::stoi(g[1]))) << "a row whose timestamp and endpoint disagree";
    }

    // The service stores again once the server is back, while the load goes on.
    int storedAfterRestart = 0;
    for (int id = 0; id < idCount; ++id) {
        // Only answers that came after the second start had finished count as proof of recovery.
        // The extra measurement is left out, since it was sent when the load was over.
        if (status[static_cast<std::size_t>(id)] == 202 && answeredAt[static_cast<std::size_t>(id)] > faults.back().ended) {
            ++storedAfterRestart;
        }
    }

    std::map<int, int> byStatus;
    int storedAfter500 = 0;
    std::vector<std::string> problems;
    for (int id = 0; id <= idCount; ++id) {
        const int st = status[static_cast<std::size_t>(id)];
        ++byStatus[st];
        const auto it = rowsOf.find(endpointOf(id));
        const std::uint64_t n = it == rowsOf.end() ? 0 : it->second;
        std::string problem;
        // A 202 promises exactly one row and a 400 promises none. A 500 allows either none or one,
        // because the insert may have gone through although its outcome was lost; two rows would
        // mean that it was stored twice.
        if (st == 202 && n != 1) problem = fmt::format("answered 202, stored {} times", n);
        if (st == 400 && n != 0) problem = fmt::format("answered 400, stored {} times", n);
        if (st == 500 && n > 1) problem = fmt::format("answered 500, stored {} times", n);
        if (st == 500 && n == 1) ++storedAfter500;
        if (st != 202 && st != 400 && st != 500) problem = fmt::format("answered {} (0: no answer), stored {} times", st, n);
        if (malformed(id) && st != 400) problem += fmt::format(" malformed, answered {}", st);
        if (!malformed(id) && st == 400) problem += " well-formed, answered 400";
        // The list stops at 20 entries to keep the message readable, while the counters go on over
        // all ids.
        if (!problem.empty() && problems.size() < 20) problems.push_back(fmt::format("id {}: {}", id, problem));
    }
    const int ok = byStatus[202], refused = byStatus[400], failed = byStatus[500];
    // Whatever is none of the three expected statuses ends up here, including posts without an
    // answer.
    const int other = idCount + 1 - ok - refused - failed;

    std::cout << fmt::format(
                     "acknowledgements: {} measurements in {:.1f} s; 202: {}, 400: {}, 500: {}, other: {}; "
                     "rows: {} (of which {} answered 500); 202 after the second restart: {}\n",
                     idCount + 1, std::chrono::duration<double>(elapsed).count(), ok, refused, failed, other, rows,
                     storedAfter500, storedAfterRestart)
              << fmt::format("faults (answers so far, seconds into the run):{}\n", faultsText(faults))
              << fmt::format("answers by second (202/400/500/other):{}\n", timeline(status, answeredAt));

    std::string listed;
    for (const std::string& p : problems) listed += p + "\n";
    EXPECT_TRUE(problems.empty()) << "the first ids whose answer and rows disagree:\n" << listed;
    EXPECT_EQ(other, 0);
    // One id in ten ends in 7, which makes 2000 of the 20000. The extra id is not one of them.
    EXPECT_EQ(refused, idCount / 10) << "every malformed id, and only those";
    EXPECT_GE(rows, static_cast<std::uint64_t>(ok));
    // Each 202 accounts for one row and each 500 for at most one, so the total lies between the
    // two sums.
    EXPECT_LE(rows, static_cast<std::uint64_t>(ok + failed));
    EXPECT_GT(failed, 0) << "no measurement met the stopped server: the faults missed the run";
    EXPECT_GT(storedAfterRestart, 0) << "nothing was stored between the second restart and the end of the run";
}

}  // namespace
}  // namespace dbtest
