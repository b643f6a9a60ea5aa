/*
 * Turns the text of a date, date-time, decimal, UUID or IP address into the number or bytes of a
 * column value. The parsers for dates and times share small checkers for digit groups, calendar
 * dates and offsets, then reach a day count through DaysFromCivil or, for a time without an
 * offset, seconds through the C library's local zone. Decimals are built digit by digit in a
 * 256-bit integer, and UUID and IPv4 text is read by hand, while IPv6 goes to inet_pton. A parser
 * that meets a malformed or out-of-range part returns an empty optional, so no partial result gets
 * out.
 */
#include "platform/clickhouse/columns/text.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

namespace clickhouse::columns {

namespace {

constexpr std::int64_t secondsPerDay = 86400;

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, unsigned& value) noexcept {
    // The length test comes first because the loop below indexes without a check. On failure value
    // may hold a partial number, so callers must drop it.
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!isDigit(text[i])) return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

bool isLeapYear(unsigned year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, since it indexes the table directly. civilDate keeps to that by testing
// the month before it calls this.
unsigned daysInMonth(unsigned year, unsigned month) noexcept {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

struct CivilDate {
    unsigned year = 0, month = 0, day = 0;
};

// "YYYY-MM-DD" at the start of text, checked against the calendar.
bool civilDate(std::string_view text, CivilDate& date) noexcept {
    // The size test guards the fixed positions 4 and 7. Text after the tenth character is left for
    // the caller to judge.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
    if (!digits(text, 0, 4, date.year) || !digits(text, 5, 2, date.month) || !digits(text, 8, 2, date.day)) return false;
    // The order matters: the && chain stops at a bad month before daysInMonth could index outside
    // its table. 2023-02-29 fails here, 2024-02-29 passes.
    return date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= daysInMonth(date.year, date.month);
}

// " +hh:mm" or " -hh:mm", the whole of text; seconds east of UTC.
bool offset(std::string_view text, std::int64_t& seconds) noexcept {
    if (text.size() != 7 || text[0] != ' ' || (text[1] != '+' && text[1] != '-') || text[4] != ':') return false;
    unsigned hours = 0, minutes = 0;
    if (!digits(text, 2, 2, hours) || !digits(text, 5, 2, minutes) || hours > 23 || minutes > 59) return false;
    // " -05:30" gives 5 * 3600 + 30 * 60 = 19800, negated below to -19800. The sum is made signed
    // first so that the negation works.
    seconds = static_cast<std::int64_t>(hours) * 3600 + minutes * 60;
    if (text[1] == '-') seconds = -seconds;
    return true;
}

// A wall-clock time of the local zone as seconds since the epoch, when the zone has it.
std::optional<std::int64_t> localToUtc(const CivilDate& date, unsigned hour, unsigned minute, unsigned second) {
    std::tm fields{};
    // struct tm counts years from 1900 and months from 0, so 2024-03 goes in as 124 and 2.
    fields.tm_year = static_cast<int>(date.year) - 1900;
    fields.tm_mon = static_cast<int>(date.month) - 1;
    fields.tm_mday = static_cast<int>(date.day);
    fields.tm_hour = static_cast<int>(hour);
    fields.tm_min = static_cast<int>(minute);
    fields.tm_sec = static_cast<int>(second);
    // A negative value makes mktime work out for itself whether daylight saving time applies on
    // that date.
    fields.tm_isdst = -1;
    const std::time_t t = std::mktime(&fields);
    // mktime moves a time in a gap and cannot tell -1 from a failure, so the result counts
    // only when it reads back as the same wall-clock time.
    std::tm back{};
    // mktime has to run first: it also loads the local zone setting, which localtime_r is not
    // required to do.
    if (localtime_r(&t, &back) == nullptr) return std::nullopt;
    if (back.tm_year != static_cast<int>(date.year) - 1900 || back.tm_mon != static_cast<int>(date.month) - 1 ||
        back.tm_mday != static_cast<int>(date.day) || back.tm_hour != static_cast<int>(hour) ||
        back.tm_min != static_cast<int>(minute) || back.tm_sec != static_cast<int>(second)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(t);
}

}  // namespace

// January and February count as months 10 and 11 of the year before. For 1970-01-01 the year
// becomes 1969, so era is 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080; 4 * 146097 + 135080
// - 719468 is 0.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept {
    // Counts from 0000-03-01 in 400-year eras, so the leap day falls at the end of a year.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted by 399 to round down instead.
    // January of year 0 becomes year -1, which must land in era -1 with yearOfEra 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
    // April, 61 for May.
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::optional<std::int64_t> ParseDate(std::string_view text) {
    CivilDate date;
    if (!civilDate(text, date)) return std::nullopt;
    std::int64_t ignored = 0;
    // The offset has to be well formed, but its value is dropped: "2024-05-01 +09:00" and
    // "2024-05-01" give the same day.
    if (text.size() != 10 && !offset(text.substr(10), ignored)) return std::nullopt;
    return DaysFromCivil(date.year, date.month, date.day);
}

std::optional<Instant> ParseDateTime(std::string_view text, unsigned maxFractionDigits) {
    CivilDate date;
    if (!civilDate(text, date)) return std::nullopt;
    // The size test covers the indexes used here and the seconds at 17 and 18. A second of 60 is
    // refused further down, so leap seconds are not taken.
    if (text.size() < 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    unsigned hour = 0, minute = 0, second = 0;
    if (!digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

    Instant instant;
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        unsigned count = 0;
        std::uint32_t fraction = 0;
        while (pos < text.size() && isDigit(text[pos])) {
            // The limit is tested before the digit is added. maxFractionDigits must not exceed 9,
            // the number of digits that nanoseconds can hold. With a limit of 0, a point is
            // refused whatever follows it.
            if (++count > maxFractionDigits) return std::nullopt;
            fraction = fraction * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++pos;
        }
        if (count == 0) return std::nullopt;
        // Scales the digits read up to nanoseconds: ".25" reads as 25 with count 2, and seven more
        // factors of ten make it 250,000,000.
        for (unsigned i = count; i < 9; ++i) fraction *= 10;
        instant.nanoseconds = fraction;
    }

    // Nothing left means no offset, so the local zone decides. Any other remainder must be a
    // complete offset, and the local zone is then not consulted.
    if (pos == text.size()) {
        const std::optional<std::int64_t> local = localToUtc(date, hour, minute, second);
        if (!local) return std::nullopt;
        instant.seconds = *local;
        return instant;
    }
    std::int64_t east = 0;
    if (!offset(text.substr(pos), east)) return std::nullopt;
    // A zone east of UTC reaches a given wall-clock time earlier, hence the subtraction:
    // "1970-01-01 02:00:00 +02:00" is 7200 - 7200 = 0.
    instant.seconds = DaysFromCivil(date.year, date.month, date.day) * secondsPerDay + hour * 3600 + minute * 60 +
                      second - east;
    return instant;
}

std::optional<Wide> ParseDecimal(std::string_view text, unsigned precision, unsigned scale) {
    // Keeps the unsigned difference precision - scale below from wrapping to a huge limit.
    if (scale > precision) return std::nullopt;
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const std::size_t intStart = pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    std::string_view integer = text.substr(intStart, pos - intStart);
    // A digit is required before the point, so ".5" is refused; "5." fails the matching test on
    // the fraction.
    if (integer.empty()) return std::nullopt;
    std::string_view fraction;
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t fracStart = ++pos;
        while (pos < text.size() && isDigit(text[pos])) ++pos;
        fraction = text.substr(fracStart, pos - fracStart);
        if (fraction.empty()) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    while (integer.size() > 1 && integer.front() == '0') integer.remove_prefix(1);
    // A lone zero counts as no integer digits. Without this, "0.25" would not fit Decimal(2, 2),
    // which leaves no room before the point.
    if (integer == "0") integer = {};
    if (integer.size() > precision - scale) return std::nullopt;
    // Digits beyond the scale may go only if they are zeros, so nothing is rounded: at scale 2,
    // "1.500" becomes 1.50 and "1.505" is refused.
    if (fraction.size() > scale) {
        for (char c : fraction.substr(scale)) {
            if (c != '0') return std::nullopt;
        }
        fraction = fraction.substr(0, scale);
    }

    // At most 76 digits, which a 256-bit value holds with room for the sign.
    std::array<std::uint32_t, 8> limbs{};
    // Multiplies the whole number by ten and adds a digit, lowest limb first. The 64-bit product
    // holds a full limb times ten plus the carry, so no step overflows.
    auto push = [&limbs](unsigned digit) {
        std::uint64_t carry = digit;
        for (std::uint32_t& limb : limbs) {
            const std::uint64_t product = std::uint64_t{limb} * 10 + carry;
            limb = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
    };
    for (char c : integer) push(static_cast<unsigned>(c - '0'));
    for (char c : fraction) push(static_cast<unsigned>(c - '0'));
    // Fills the fraction up to the scale, so "1.5" at scale 3 is stored as 1500.
    for (std::size_t i = fraction.size(); i < scale; ++i) push(0);

    // Two's-complement negation: invert the limbs and add one at the lowest. The carry moves on
    // only while a limb wraps to 0, so 1 turns into all ones, and "-0" stays 0.
    if (negative) {
        bool carry = true;
        for (std::uint32_t& limb : limbs) {
            limb = ~limb + (carry ? 1u : 0u);
            carry = carry && limb == 0;
        }
    }
    Wide out{};
    // The limbs run lowest first but are copied in the machine's own byte order, so the
    // little-endian form of Wide depends on a little-endian host.
    std::memcpy(out.data(), limbs.data(), out.size());
    return out;
}

std::optional<std::array<std::uint8_t, 16>> ParseUuid(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    // Holds the bytes in the order they are written. The 36 characters less four dashes are 32
    // digits, two for each byte, so n cannot pass 16; a dash elsewhere ends in the refusal below.
    std::array<std::uint8_t, 16> ordered{};
    std::size_t n = 0;
    unsigned pending = 0;
    bool high = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        const char c = text[i];
        unsigned nibble = 0;
        if (c >= '0' && c <= '9') {
            nibble = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            nibble = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            nibble = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (high) {
            pending = nibble << 4;
        } else {
            ordered[n++] = static_cast<std::uint8_t>(pending | nibble);
        }
        high = !high;
    }
    std::array<std::uint8_t, 16> out{};
    // For 00112233-4455-6677-8899-aabbccddeeff the output starts 77 66 55 44 33 22 11 00 and goes
    // on with ff ee dd cc bb aa 99 88.
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = ordered[7 - i];
        out[8 + i] = ordered[15 - i];
    }
    return out;
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
    std::uint32_t address = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less. A fourth digit is left in place
        // and then fails, either as a missing dot or as trailing text.
        while (pos < text.size() && isDigit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t length = pos - start;
        if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return std::nullopt;
        address = (address << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return address;
}

std::optional<std::array<std::uint8_t, 16>> ParseIpv6(std::string_view text) {
    // The longest text form, a full IPv6 part with an embedded IPv4 address, has 45 bytes.
    char buffer[64];
    // inet_pton needs a terminated string, so the text is copied. A zero byte inside it would end
    // the string early and let whatever follows go unnoticed.
    if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    std::array<std::uint8_t, 16> out{};
    // Only 1 means success; malformed text gives 0.
    if (inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
    return out;
}

}  // namespace clickhouse::columns
