/*
 * Checks the bytes a logger puts on a file descriptor, using a pipe in place of a real log. Clock
 * and zone are passed in as functions, so most tests know the whole line in advance; two tests
 * leave them empty to exercise the defaults. A test prints first and then calls Drain, which
 * closes the write end, so nothing can be logged to that pipe afterwards. The last test swaps the
 * process-wide logger and puts the old one back.
 */
#include "platform/log/logger.h"

#include "tests/platform/log/log_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The time of day is simply added to midnight UTC, so parts may exceed their unit: 59500ms counts
// as 59.5 seconds.
logx::WallTime at(year_month_day date, microseconds timeOfDay) {
    return logx::WallTime(sys_days(date)) + timeOfDay;
}

logx::ZoneOffset fixedZone(seconds offset) {
    return [offset](std::int64_t) { return offset.count(); };
}

// Prints before anyone reads, which works because a short line fits in the pipe's buffer. A
// message larger than the pipe would block here and needs a reader thread.
std::string lineOf(logx::WallTime now, logx::ZoneOffset zone, std::string_view message) {
    LogPipe pipe;
    logx::Logger logger({pipe.writeFd(), [now] { return now; }, std::move(zone)});
    logger.Print(message);
    return pipe.Drain();
}

// The wanted text shows the order of work: the zone offset is added first and the date is split
// afterwards, so 23:30 on 31 December at +1h lands in the next year. Fractions are floored, also
// before 1970, where cutting towards zero would turn 23:59:59.5 into midnight of the next day.
TEST(LoggerLine, HeaderAndLineFeedByteForByte) {
    const auto jan2 = year{2025} / 1 / 2;
    const struct {
        const char* name;
        logx::WallTime now;
        logx::ZoneOffset zone;
        std::string_view message;
        std::string_view want;
    } cases[] = {
        {"plain message", at(jan2, 3h + 4min + 5s), fixedZone(0s), "Server started",
         "2025/01/02 03:04:05 Server started\n"},
        {"fraction cut, never rounded up", at(year{2025} / 6 / 7, 9h + 5min + 2999ms), fixedZone(0s), "x",
         "2025/06/07 09:05:02 x\n"},
        {"last microsecond of a day stays on that day", at(year{2024} / 12 / 31, 24h - 1us), fixedZone(0s), "x",
         "2024/12/31 23:59:59 x\n"},
        {"empty message gets a line feed", at(jan2, 0s), fixedZone(0s), "", "2025/01/02 00:00:00 \n"},
        {"line feed not doubled", at(jan2, 0s), fixedZone(0s), "done\n", "2025/01/02 00:00:00 done\n"},
        {"lone line feed kept as the whole message", at(jan2, 0s), fixedZone(0s), "\n", "2025/01/02 00:00:00 \n"},
        {"inner line feed does not count", at(jan2, 0s), fixedZone(0s), "a\nb", "2025/01/02 00:00:00 a\nb\n"},
        {"zone ahead of UTC moves to the next day and year", at(year{2024} / 12 / 31, 23h + 30min), fixedZone(1h),
         "x", "2025/01/01 00:30:00 x\n"},
        {"zone behind UTC moves to the day before", at(jan2, 2h), fixedZone(-8h), "x", "2025/01/01 18:00:00 x\n"},
        {"half-hour zone", at(jan2, 0s), fixedZone(5h + 30min), "x", "2025/01/02 05:30:00 x\n"},
        {"leap day", at(year{2024} / 2 / 29, 12h), fixedZone(0s), "x", "2024/02/29 12:00:00 x\n"},
        {"before the epoch the fraction is cut downwards", at(year{1969} / 12 / 31, 23h + 59min + 59500ms),
         fixedZone(0s), "x", "1969/12/31 23:59:59 x\n"},
        {"three-digit year zero-padded", at(year{999} / 3 / 4, 5h), fixedZone(0s), "x", "0999/03/04 05:00:00 x\n"},
        {"five-digit year written whole", at(year{10000} / 1 / 1, 0s), fixedZone(0s), "x",
         "10000/01/01 00:00:00 x\n"},
        {"five-digit year reached through the zone", at(year{9999} / 12 / 31, 23h), fixedZone(2h), "x",
         "10000/01/01 01:00:00 x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lineOf(c.now, c.zone, c.message), c.want);
    }
}

TEST(LoggerLine, ZoneIsAskedAboutTheInstantOfTheLine) {
    // A zone that changes from +1h to +2h at a given instant, as at the start of summer time.
    const auto change = at(year{2025} / 3 / 30, 1h);
    // The zone function receives UTC seconds since the epoch, so the threshold is kept in the same
    // unit.
    const std::int64_t changeSecond = duration_cast<seconds>(change.time_since_epoch()).count();
    const logx::ZoneOffset zone = [changeSecond](std::int64_t t) { return t < changeSecond ? 3600 : 7200; };
    // 00:59:59 UTC plus 1h. Had the zone been asked with local time, it would already see the
    // change and give 02:59:59.
    EXPECT_EQ(lineOf(change - 1s, zone, "x"), "2025/03/30 01:59:59 x\n");
    EXPECT_EQ(lineOf(change, zone, "x"), "2025/03/30 03:00:00 x\n");
}

TEST(Logger, FormatsPrintfMessagesAndReadsTheClockOncePerLine) {
    LogPipe pipe;
    // Declared before the logger, whose clock holds a reference to it.
    int reads = 0;
    const auto now = at(year{2025} / 1 / 2, 3h + 4min + 5s);
    logx::Logger logger({pipe.writeFd(), [&reads, now] { ++reads; return now; }, fixedZone(0s)});
    logger.Printf("{} {} {}", "/api/v1/metrics/endpoint", 202, "3.5ms");
    EXPECT_EQ(reads, 1);
    logger.Printf("http: Accept error: {}; retrying in {}", "too many open files", "5ms");
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(pipe.Drain(),
              "2025/01/02 03:04:05 /api/v1/metrics/endpoint 202 3.5ms\n"
              "2025/01/02 03:04:05 http: Accept error: too many open files; retrying in 5ms\n");
}

// With a fixed clock, Line and Print must agree byte for byte, including the single line feed for
// "a\n".
TEST(Logger, LineIsWhatPrintWrites) {
    LogPipe pipe;
    const auto now = at(year{2025} / 1 / 2, 0s);
    logx::Logger logger({pipe.writeFd(), [now] { return now; }, fixedZone(0s)});
    const std::string expected = logger.Line("Error marshalling response") + logger.Line("") + logger.Line("a\n");
    logger.Print("Error marshalling response");
    logger.Print("");
    logger.Print("a\n");
    EXPECT_EQ(pipe.Drain(), expected);
}

TEST(Logger, FailedWriteIsIgnoredAndLaterLinesStillGo) {
    LogPipe pipe;
    // Descriptor -1 makes every write fail; the empty clock and zone select the defaults.
    logx::Logger broken({-1, {}, {}});
    broken.Print("lost");  // EBADF: must neither throw nor loop
    logx::Logger good({pipe.writeFd(), {}, {}});
    good.Print("kept");
    const std::string out = pipe.Drain();
    // The real clock makes the header unpredictable, so its 20 bytes are skipped.
    EXPECT_EQ(out.substr(20), "kept\n");
}

TEST(Logger, DefaultClockAndZoneGiveTheLocalWallClock) {
    LogPipe pipe;
    logx::Logger logger({pipe.writeFd(), {}, {}});
    // The second may tick over during the call, so the two readings bracket it and the loop below
    // accepts any second between them.
    const std::time_t before = std::time(nullptr);
    logger.Print("now");
    const std::time_t after = std::time(nullptr);
    const std::string out = pipe.Drain();
    // The line's header must equal the local time of one of the seconds around the call.
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::tm tm{};
        ASSERT_NE(::localtime_r(&t, &tm), nullptr);
        char want[32];
        // The message and line feed are part of the format, so the whole line is compared, not
        // just the header.
        std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S now\n", &tm);
        matched = out == want;
    }
    EXPECT_TRUE(matched) << out;
}

TEST(StandardLogger, ReplacementReceivesTheFreeFunctionsAndIsUndone) {
    LogPipe pipe;
    const auto now = at(year{2025} / 1 / 2, 0s);
    logx::Logger capture({pipe.writeFd(), [now] { return now; }, fixedZone(0s)});
    // SetStandard returns the logger it replaces. That pointer must be put back before capture is
    // destroyed, or the free functions would write through a dangling pointer.
    logx::Logger* previous = logx::SetStandard(&capture);
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(&logx::Standard(), &capture);
    logx::Print("Server started");
    logx::Printf("{} {}", "a", 1);
    EXPECT_EQ(logx::SetStandard(previous), &capture);
    EXPECT_EQ(&logx::Standard(), previous);
    EXPECT_EQ(pipe.Drain(), "2025/01/02 00:00:00 Server started\n2025/01/02 00:00:00 a 1\n");
}

}  // namespace
