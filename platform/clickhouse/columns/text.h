#pragma once

// The text forms that string values take for the non-string column types: dates, date-
// times, decimals, UUIDs and IP addresses. Each parser takes the whole text or nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace clickhouse::columns {

// "YYYY-MM-DD", optionally followed by one blank and a "+hh:mm" or "-hh:mm" offset.
// Gives the day as days since 1970-01-01. A date names a calendar day, not an instant,
// so an offset is checked for its form and otherwise leaves the day as written.
std::optional<std::int64_t> ParseDate(std::string_view text);

struct Instant {
    std::int64_t seconds = 0;     // since 1970-01-01 00:00:00 UTC
    std::uint32_t nanoseconds = 0;  // 0 to 999,999,999, added to seconds
};

// "YYYY-MM-DD hh:mm:ss", with a fraction of one to `maxFractionDigits` digits after the
// seconds when that is above 0, optionally followed by one blank and a "+hh:mm" or
// "-hh:mm" offset from UTC. Without an offset the text is a wall-clock time of the
// process's local time zone; a local time that the zone skips (a clock change forward)
// is refused, and one that it passes twice takes the C library's choice.
std::optional<Instant> ParseDateTime(std::string_view text, unsigned maxFractionDigits);

// A 256-bit two's-complement integer, little-endian; narrower columns take its low bytes.
using Wide = std::array<std::uint8_t, 32>;

// "[+-]digits[.digits]" as a Decimal(precision, scale): the value times 10^scale. More
// fraction digits than the scale are taken only when the extra ones are zeros, and the
// integer part may have at most precision - scale significant digits.
std::optional<Wide> ParseDecimal(std::string_view text, unsigned precision, unsigned scale);

// The canonical 8-4-4-4-12 hexadecimal form, either case. The bytes are the column's:
// each 8-byte half byte-reversed.
std::optional<std::array<std::uint8_t, 16>> ParseUuid(std::string_view text);

// Dotted decimal, four parts of 0 to 255 without leading zeros. The value as a 32-bit
// number, first part highest.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

// Any text form of an IPv6 address (embedded IPv4 included), in network byte order.
std::optional<std::array<std::uint8_t, 16>> ParseIpv6(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date; no range check on its own.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept;

}  // namespace clickhouse::columns
