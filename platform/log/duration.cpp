/*
 * Turns a signed count of nanoseconds into short text. FormatDuration takes off the sign, picks
 * the unit by size and writes through helpers that each take the current write position and return
 * the one just past their last byte. DurationText runs it over a stack buffer and copies the
 * result into a string.
 */
#include "platform/log/duration.h"

namespace logx {
namespace {

constexpr std::uint64_t kMicrosecond = 1000;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 60 * kSecondsPerMinute;

// The micro sign U+00B5 in UTF-8 (not the Greek letter mu, U+03BC).
constexpr std::string_view kMicroSign = "\xC2\xB5";

// Digits come out lowest first and are then copied in reverse. Twenty places hold the largest
// 64-bit value, and the do loop makes 0 come out as "0".
char* writeUnsigned(char* p, std::uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// Writes `whole`, then `frac` as `places` decimals with trailing zeros (and a bare
// point) dropped.
char* writeDecimal(char* p, std::uint64_t whole, std::uint64_t frac, int places) {
    p = writeUnsigned(p, whole);
    if (frac == 0) return p;
    char digits[9];
    // Filling all places from the right keeps leading zeros: 12050 ns has whole 12 and frac 50, so
    // the digits are 050, trimmed to 05, giving 12.05µs.
    for (int i = places - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    // frac is not zero here, so the trim stops at a nonzero digit before it can pass the front of
    // the array.
    int last = places;
    while (digits[last - 1] == '0') --last;
    *p++ = '.';
    for (int i = 0; i < last; ++i) *p++ = digits[i];
    return p;
}

char* writeText(char* p, std::string_view s) {
    for (char c : s) *p++ = c;
    return p;
}

}  // namespace

// Adds no terminating zero; the returned length alone marks the end of the text.
std::size_t FormatDuration(std::int64_t nanoseconds, char* out) {
    char* p = out;
    if (nanoseconds == 0) {
        return static_cast<std::size_t>(writeText(p, "0s") - out);
    }
    // Negating in unsigned arithmetic keeps the lowest value exact.
    std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
    if (nanoseconds < 0) {
        *p++ = '-';
        // For the lowest value u is 2^63, and this gives 2^63 again, its exact magnitude.
        u = ~u + 1;
    }
    if (u < kMicrosecond) {
        p = writeUnsigned(p, u);
        p = writeText(p, "ns");
    } else if (u < kMillisecond) {
        p = writeDecimal(p, u / kMicrosecond, u % kMicrosecond, 3);
        p = writeText(p, kMicroSign);
        p = writeText(p, "s");
    } else if (u < kSecond) {
        p = writeDecimal(p, u / kMillisecond, u % kMillisecond, 6);
        p = writeText(p, "ms");
    } else {
        const std::uint64_t seconds = u / kSecond;
        if (seconds >= kSecondsPerHour) {
            p = writeUnsigned(p, seconds / kSecondsPerHour);
            *p++ = 'h';
        }
        // Tests the total seconds, not the minutes left over, so zero minutes still show after
        // hours: 3605 s gives 1h0m5s.
        if (seconds >= kSecondsPerMinute) {
            p = writeUnsigned(p, seconds / kSecondsPerMinute % 60);
            *p++ = 'm';
        }
        p = writeDecimal(p, seconds % kSecondsPerMinute, u % kSecond, 9);
        *p++ = 's';
    }
    return static_cast<std::size_t>(p - out);
}

std::string DurationText(std::int64_t nanoseconds) {
    char buf[kMaxDurationText];
    return std::string(buf, FormatDuration(nanoseconds, buf));
}

std::string DurationText(std::chrono::nanoseconds d) { return DurationText(d.count()); }

}  // namespace logx
