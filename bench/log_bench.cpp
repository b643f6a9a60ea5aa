#include "platform/log/duration.h"
#include "platform/log/logger.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One logger for every benchmark thread, as the process has one: the threaded runs
// measure the cost of sharing its lock.
logx::Logger& devNullLogger() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    static logx::Logger logger({fd, {}, {}});
    return logger;
}

// The access line of one request: URL text, status and duration text, formatted and
// written with the real wall clock and local zone.
void BM_AccessLine(benchmark::State& state) {
    logx::Logger& logger = devNullLogger();
    const std::string url = "/api/v1/metrics/endpoint";
    std::int64_t elapsed = 3'512'345;
    for (auto _ : state) {
        logger.Printf("{} {} {}", url, 202, logx::DurationText(elapsed));
        ++elapsed;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccessLine);
BENCHMARK(BM_AccessLine)->Threads(16)->UseRealTime();

// Building the line alone, without the write.
void BM_AccessLineBuild(benchmark::State& state) {
    logx::Logger& logger = devNullLogger();
    for (auto _ : state) {
        benchmark::DoNotOptimize(logger.Line("/api/v1/metrics/endpoint 202 3.512345ms"));
    }
}
BENCHMARK(BM_AccessLineBuild);

void BM_DurationText(benchmark::State& state) {
    const std::int64_t d = state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(logx::DurationText(d));
    }
}
BENCHMARK(BM_DurationText)->Arg(850)->Arg(3'512'345)->Arg(3'723'500'000'000)->Arg(INT64_MIN);

void BM_FormatDuration(benchmark::State& state) {
    char buf[logx::kMaxDurationText];
    std::int64_t d = 3'512'345;
    for (auto _ : state) {
        benchmark::DoNotOptimize(logx::FormatDuration(d, buf));
        ++d;
    }
}
BENCHMARK(BM_FormatDuration);

}  // namespace

BENCHMARK_MAIN();
