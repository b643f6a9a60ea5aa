#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace logx {

// A wall-clock reading. Microseconds keep sub-second readings while reaching far past
// the year 9999, which a nanosecond count cannot.
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;
using WallClock = std::function<WallTime()>;

// The local time zone: the offset of local time from UTC, in seconds, at the instant
// given in whole seconds since the epoch.
using ZoneOffset = std::function<std::int64_t(std::int64_t unixSeconds)>;

struct LoggerOptions {
    int fd = 2;          // standard error
    WallClock clock;     // empty: the system clock
    ZoneOffset zone;     // empty: the machine's local time zone
};

// Writes timestamped lines "YYYY/MM/DD HH:MM:SS message\n" to a file descriptor. Each line
// is built in a buffer of its own and then written whole with one write under one lock,
// so lines of concurrent callers never interleave. A failed write is ignored.
class Logger {
public:
    Logger();
    explicit Logger(LoggerOptions options);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Logs `message` as one line; a line feed is added unless it already ends with one.
    void Print(std::string_view message);

    // Logs the message that fmt makes of `format` and `args`.
    template <typename... T>
    void Printf(fmt::format_string<T...> format, T&&... args) {
        fmt::memory_buffer line;
        appendHeader(line);
        fmt::format_to(std::back_inserter(line), format, std::forward<T>(args)...);
        finish(line);
    }

    // The line that Print would write now, header and line feed included.
    std::string Line(std::string_view message) const;

private:
    void appendHeader(fmt::memory_buffer& line) const;
    void finish(fmt::memory_buffer& line);

    int fd_;
    WallClock clock_;
    ZoneOffset zone_;
    std::mutex writeMutex_;
};

// The process logger: standard error, the system clock, the local time zone.
Logger& Standard();

// Makes `logger` the process logger until the next call (nullptr brings back the one
// on standard error) and returns the one it replaces. For tests that read the log;
// the service itself never changes its logger.
Logger* SetStandard(Logger* logger);

// Print and Printf through the process logger.
void Print(std::string_view message);

template <typename... T>
void Printf(fmt::format_string<T...> format, T&&... args) {
    Standard().Printf(format, std::forward<T>(args)...);
}

}  // namespace logx
