#include "platform/log/logger.h"

#include <cerrno>
#include <ctime>

#include <unistd.h>

namespace logx {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMicrosPerSecond = 1000000;

WallTime systemNow() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The offset of the machine's local time at `unixSeconds`. Offsets change only on whole
// seconds, so a thread that logs again within the same second reuses the last answer
// and skips the C library's zone lock.
std::int64_t localOffset(std::int64_t unixSeconds) {
    thread_local std::int64_t cachedSecond = 0;
    thread_local std::int64_t cachedOffset = 0;
    thread_local bool cached = false;
    if (cached && cachedSecond == unixSeconds) return cachedOffset;
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    cachedSecond = unixSeconds;
    cachedOffset = tm.tm_gmtoff;
    cached = true;
    return cachedOffset;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

// Proleptic Gregorian date of a day count since 1970-01-01, by 400-year eras, with
// 64-bit arithmetic so that years of any length come out right.
CivilDate civilFromDays(std::int64_t days) {
    const std::int64_t z = days + 719468;  // days since 0000-03-01
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;                                  // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                    // [0, 11]
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

void append2(fmt::memory_buffer& out, int v) {
    const char digits[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    out.append(digits, digits + 2);
}

void appendYear(fmt::memory_buffer& out, std::int64_t year) {
    if (year < 0) {
        out.push_back('-');
        year = -year;
    }
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + year % 10);
        year /= 10;
    } while (year != 0);
    for (int pad = n; pad < 4; ++pad) out.push_back('0');
    while (n > 0) out.push_back(digits[--n]);
}

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, p, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // the log is best effort: a failed write changes nothing else
        }
        if (written == 0) return;
        p += written;
        n -= static_cast<std::size_t>(written);
    }
}

std::atomic<Logger*> replacement{nullptr};

}  // namespace

Logger::Logger() : Logger(LoggerOptions{}) {}

Logger::Logger(LoggerOptions options)
    : fd_(options.fd), clock_(std::move(options.clock)), zone_(std::move(options.zone)) {}

void Logger::appendHeader(fmt::memory_buffer& line) const {
    const WallTime now = clock_ ? clock_() : systemNow();
    // Cut to whole seconds: floor, so that a reading is never moved to a later second.
    const std::int64_t unixSeconds = floorDiv(now.time_since_epoch().count(), kMicrosPerSecond);
    const std::int64_t local = unixSeconds + (zone_ ? zone_(unixSeconds) : localOffset(unixSeconds));
    const std::int64_t days = floorDiv(local, kSecondsPerDay);
    const auto secondOfDay = static_cast<int>(local - days * kSecondsPerDay);
    const CivilDate date = civilFromDays(days);

    appendYear(line, date.year);
    line.push_back('/');
    append2(line, date.month);
    line.push_back('/');
    append2(line, date.day);
    line.push_back(' ');
    append2(line, secondOfDay / 3600);
    line.push_back(':');
    append2(line, secondOfDay / 60 % 60);
    line.push_back(':');
    append2(line, secondOfDay % 60);
    line.push_back(' ');
}

void Logger::finish(fmt::memory_buffer& line) {
    // The header ends in a space, so the last byte is a line feed only when the
    // message ends with one.
    if (line[line.size() - 1] != '\n') line.push_back('\n');
    std::lock_guard<std::mutex> lock(writeMutex_);
    writeAll(fd_, line.data(), line.size());
}

void Logger::Print(std::string_view message) {
    fmt::memory_buffer line;
    appendHeader(line);
    line.append(message.data(), message.data() + message.size());
    finish(line);
}

std::string Logger::Line(std::string_view message) const {
    fmt::memory_buffer line;
    appendHeader(line);
    line.append(message.data(), message.data() + message.size());
    if (line[line.size() - 1] != '\n') line.push_back('\n');
    return fmt::to_string(line);
}

namespace {

Logger& standardError() {
    static Logger logger;
    return logger;
}

}  // namespace

Logger& Standard() {
    if (Logger* l = replacement.load(std::memory_order_acquire)) return *l;
    return standardError();
}

Logger* SetStandard(Logger* logger) {
    Logger* previous = replacement.exchange(logger, std::memory_order_acq_rel);
    return previous != nullptr ? previous : &standardError();
}

void Print(std::string_view message) { Standard().Print(message); }

}  // namespace logx
