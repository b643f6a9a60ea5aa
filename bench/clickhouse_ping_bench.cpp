// The client's pool against the real ClickHouse of scripts/clickhouse-start (its
// variables in the environment; without them each benchmark is skipped):
// pings per second over one reused connection and with ten concurrent takers, and the
// cost of one take/release cycle with an idle connection at hand.

#include "platform/clickhouse/client.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

namespace asio = boost::asio;
using clickhouse::Client;

// One client per process, opened on first use.
std::shared_ptr<Client> sharedClient(std::string& why) {
    static std::once_flag once;
    static std::shared_ptr<Client> client;
    static std::string missing;
    std::call_once(once, [] {
        const char* ca = std::getenv("CLICKHOUSE_CA");
        const char* port = std::getenv("CLICKHOUSE_SECURE_PORT");
        const char* database = std::getenv("CLICKHOUSE_DATABASE");
        if (ca == nullptr || port == nullptr || database == nullptr) {
            missing = "CLICKHOUSE_CA, CLICKHOUSE_SECURE_PORT or CLICKHOUSE_DATABASE not set: "
                      "eval the output of scripts/clickhouse-start first";
            return;
        }
        ::setenv("SSL_CERT_FILE", ca, 1);
        clickhouse::Settings settings;
        settings.addresses = {std::string("localhost:") + port};
        settings.database = database;
        settings.user = "default";
        client = Client::Open(settings);
    });
    why = missing;
    return client;
}

clickhouse::Result<void> pingNow(const std::shared_ptr<Client>& client) {
    return asio::co_spawn(client->Executor(), client->Ping(), asio::use_future).get();
}

void BM_PingReusedConnection(benchmark::State& state) {
    std::string why;
    auto client = sharedClient(why);
    if (!client) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (!pingNow(client)) {
        state.SkipWithError("the first ping failed");
        return;
    }
    const std::uint64_t openedBefore = client->Stats().opened;
    for (auto _ : state) {
        if (!pingNow(client)) {
            state.SkipWithError("ping failed");
            return;
        }
    }
    state.counters["pings"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["opened"] = static_cast<double>(client->Stats().opened - openedBefore);
}
BENCHMARK(BM_PingReusedConnection)->UseRealTime();

// Ten benchmark threads ping through the same client at once: ten takers, ten slots.
void BM_PingTenConcurrentTakers(benchmark::State& state) {
    std::string why;
    auto client = sharedClient(why);
    if (!client) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        if (!pingNow(client)) {
            state.SkipWithError("ping failed");
            return;
        }
    }
    state.counters["pings"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PingTenConcurrentTakers)->Threads(10)->UseRealTime();

// Acquire (slot, idle connection, age check and the one-byte peek) plus Release,
// measured inside one coroutine on the client's strand, cyclesPerRun per iteration.
void BM_TakeReleaseIdle(benchmark::State& state) {
    constexpr int cyclesPerRun = 1000;
    std::string why;
    auto client = sharedClient(why);
    if (!client) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (!pingNow(client)) {  // leaves an idle connection
        state.SkipWithError("the first ping failed");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            asio::co_spawn(client->Executor(),
                           client->Run([](std::shared_ptr<Client> c) -> asio::awaitable<bool> {
                               for (int i = 0; i < cyclesPerRun; ++i) {
                                   clickhouse::Result<clickhouse::Lease> lease = co_await c->Acquire();
                                   if (!lease) co_return false;
                                   lease->Release(true);
                               }
                               co_return true;
                           }),
                           asio::use_future)
                .get();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!ok) {
            state.SkipWithError("acquire failed");
            return;
        }
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
    }
    const double cycles = static_cast<double>(state.iterations()) * cyclesPerRun;
    state.counters["us_per_cycle"] = seconds * 1e6 / cycles;
    state.counters["opened"] = static_cast<double>(client->Stats().opened);
}
BENCHMARK(BM_TakeReleaseIdle)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
