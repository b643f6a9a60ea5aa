/*
 * Pins the text form of a nanosecond count, from the unit chosen to the last decimal. Every table
 * row goes through both DurationText overloads and through FormatDuration with a caller's buffer,
 * so the three entry points cannot drift apart. A separate test fixes the bytes of the micro sign.
 */
#include "platform/log/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

namespace {

// Nanoseconds per unit, each built on the one before.
constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;
constexpr std::int64_t kS = 1000 * kMs;
constexpr std::int64_t kMin = 60 * kS;
constexpr std::int64_t kH = 60 * kMin;

// Rows sit on both sides of each unit change: 999999 stays 999.999µs and one more becomes 1ms.
// From a minute up, lower units are kept even at zero. The lowest int64 has no positive
// counterpart in that type, so plain negation would overflow.
TEST(DurationText, MatchesEveryRangeOfTheTextForm) {
    const struct {
        const char* name;
        std::int64_t ns;
        std::string_view want;
    } cases[] = {
        {"zero", 0, "0s"},
        {"one nanosecond", 1, "1ns"},
        {"nanoseconds", 850, "850ns"},
        {"last nanosecond value", 999, "999ns"},
        {"one microsecond, bare point dropped", kUs, "1\xC2\xB5s"},
        {"microsecond with one decimal", 1500, "1.5\xC2\xB5s"},
        {"microsecond decimals keep inner zeros", 1001, "1.001\xC2\xB5s"},
        {"microseconds", 12500, "12.5\xC2\xB5s"},
        {"last microsecond value", 999999, "999.999\xC2\xB5s"},
        {"one millisecond", kMs, "1ms"},
        {"millisecond decimals exact", 1234567, "1.234567ms"},
        {"millisecond smallest remainder", kMs + 1, "1.000001ms"},
        {"access line example", 3500 * kUs, "3.5ms"},
        {"last millisecond value, not rounded up", 999999999, "999.999999ms"},
        {"one second", kS, "1s"},
        {"second smallest remainder", kS + 1, "1.000000001s"},
        {"seconds with decimals", 4250 * kMs, "4.25s"},
        {"last second value, not rounded up", kMin - 1, "59.999999999s"},
        {"one minute keeps zero seconds", kMin, "1m0s"},
        {"minutes and half a second", 2 * kMin + 500 * kMs, "2m0.5s"},
        {"a minute and a half second", 61500 * kMs, "1m1.5s"},
        {"one hour keeps zero units", kH, "1h0m0s"},
        {"hour and one second", kH + kS, "1h0m1s"},
        {"hours minutes seconds", kH + 2 * kMin + 3500 * kMs, "1h2m3.5s"},
        {"no days: hours grow", 100 * kH, "100h0m0s"},
        {"largest value", std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
        {"negative nanoseconds", -1, "-1ns"},
        {"negative microseconds", -1500, "-1.5\xC2\xB5s"},
        {"negative hour", -kH, "-1h0m0s"},
        {"lowest value", std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logx::DurationText(c.ns), c.want);
        EXPECT_EQ(logx::DurationText(std::chrono::nanoseconds(c.ns)), c.want);
        char buf[logx::kMaxDurationText];
        const std::size_t n = logx::FormatDuration(c.ns, buf);
        // Must stop here on failure, or the view below would read past the buffer.
        ASSERT_LE(n, sizeof buf);
        EXPECT_EQ(std::string_view(buf, n), c.want);
    }
}

TEST(DurationText, WritesTheMicroSignNotTheGreekMu) {
    const std::string text = logx::DurationText(kUs);
    // One digit, two bytes for the sign, and the "s".
    ASSERT_EQ(text.size(), 4u);
    // The Greek mu looks alike but is encoded CE BC. The cast matters where char is signed.
    EXPECT_EQ(static_cast<unsigned char>(text[1]), 0xC2);
    EXPECT_EQ(static_cast<unsigned char>(text[2]), 0xB5);
}

}  // namespace
