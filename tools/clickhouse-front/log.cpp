/*
 * Stamps a line with local time and the program's name and writes it straight to standard error,
 * past any stdio buffer.
 */
#include "tools/clickhouse-front/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <sys/time.h>

namespace front {

void Log(std::string_view line) {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    struct tm local {};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Zero padding keeps the microseconds a true fraction: 42 prints as .000042.
    const std::string text = fmt::format("{}.{:06d} clickhouse-front: {}\n", std::string_view(stamp, n),
                                         static_cast<long>(now.tv_usec), line);
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace front
