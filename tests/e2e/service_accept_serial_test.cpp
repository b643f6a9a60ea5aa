// The service out of file descriptors: accepting fails for a passing reason, which is
// logged with a delay that doubles from 5ms up to 1s, and serving goes on once
// descriptors are free again, the delay starting over.

#include "tests/e2e/service_fixture.h"

#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace servicetest {
namespace {

// Few enough that a hundred connections exhaust the service, enough for its start-up.
constexpr rlim_t serviceDescriptorLimit = 64;
constexpr int connectionsToExhaust = 100;

constexpr std::string_view acceptErrorStart = "http: Accept error: ";
constexpr std::string_view retryingIn = "; retrying in ";

// The delays of the accept-failure lines, in log order.
std::vector<std::string> acceptDelays(const std::string& stderrText) {
    std::vector<std::string> delays;
    for (const std::string& line : Lines(stderrText)) {
        std::string message;
        if (!IsLogLine(line, &message) || !message.starts_with(acceptErrorStart)) continue;
        const std::size_t at = message.rfind(retryingIn);
        delays.push_back(at == std::string::npos ? "(no delay)" : message.substr(at + retryingIn.size()));
    }
    return delays;
}

// The service started with a low descriptor limit, which it inherits.
std::unique_ptr<Service> startWithDescriptorLimit(rlim_t limit) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = std::min(limit, saved.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
        ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
    }
    auto service = std::make_unique<Service>();
    setrlimit(RLIMIT_NOFILE, &saved);
    return service;
}

std::vector<std::unique_ptr<e2e::Client>> openConnections(int count) {
    std::vector<std::unique_ptr<e2e::Client>> clients;
    for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<e2e::Client>());
    return clients;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// UndefinedBehaviorSanitizer's check of dynamic types probes memory through a pipe; in
// a process with no descriptor left that probe fails and the check reports every
// virtual call as made on an invalid object. A service built with that check cannot
// be run out of descriptors, so the case needs a build without it.
bool serviceChecksDynamicTypes() {
    std::ifstream binary(e2e::ServiceBinary(), std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(binary.tellg(), 0)), '\0');
    binary.seekg(0);
    binary.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes.find("__ubsan_handle_dynamic_type_cache_miss") != std::string::npos;
}

// The delays of failures with no success between them: doubling from 5ms up to the cap.
const std::vector<std::string> growingDelays = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};

// The delay that follows `delay` when another failure comes with no success between.
std::string nextDelay(const std::string& delay) {
    const auto at = std::find(growingDelays.begin(), growingDelays.end(), delay);
    if (at == growingDelays.end()) return "(not a delay)";
    return at + 1 == growingDelays.end() ? *at : *(at + 1);
}

// Every delay is either 5ms (a success came between the two failures) or the one after
// the delay before it (none did). A reset the test cannot see is allowed; a delay that
// is neither is a fault.
void expectBackOffSequence(const std::vector<std::string>& delays) {
    for (std::size_t i = 0; i < delays.size(); ++i) {
        if (delays[i] == "5ms") continue;
        if (i == 0) {
            ADD_FAILURE() << "the first failure waits " << delays[i] << ", not 5ms";
            continue;
        }
        EXPECT_EQ(delays[i], nextDelay(delays[i - 1])) << "failure " << i + 1 << " after " << delays[i - 1];
    }
}

// Whether the log holds a run from 5ms up to the cap of 1s, and 1s once more.
bool hasFullRun(const std::vector<std::string>& delays) {
    std::vector<std::string> run = growingDelays;
    run.push_back(growingDelays.back());
    return std::search(delays.begin(), delays.end(), run.begin(), run.end()) != delays.end();
}

TEST(ServiceOutOfDescriptors, LogsAcceptFailuresWithGrowingDelaysAndServesAgainOnceFreed) {
    ASSERT_FALSE(PortTaken(servicePort));
    if (serviceChecksDynamicTypes()) {
        GTEST_SKIP() << "the service is built with the sanitizer's dynamic type check, which misfires without "
                        "free descriptors";
    }
    std::unique_ptr<Service> service = startWithDescriptorLimit(serviceDescriptorLimit);
    ASSERT_TRUE(service->WaitServing());

    // A hundred connections against a limit of 64: the delays double from 5ms up to 1s
    // and stay there. Accepts that still succeed while the descriptors run out start
    // the delay over, so the round may open with several 5ms before it grows.
    {
        std::vector<std::unique_ptr<e2e::Client>> held = openConnections(connectionsToExhaust);
        ASSERT_TRUE(waitFor([&] { return hasFullRun(acceptDelays(service->Stderr())); }, 30s))
            << "no run from 5ms to the cap of 1s and once more 1s\n"
            << Printable(service->Stderr(), 4000);
    }

    // The held connections are gone: descriptors come free and requests are served.
    std::optional<e2e::Reply> reply;
    ASSERT_TRUE(waitFor(
        [&] {
            reply = e2e::Post("", servicePort);
            return reply.has_value();
        },
        30s));
    EXPECT_EQ(reply->status, 400);
    const std::size_t failuresBefore = acceptDelays(service->Stderr()).size();

    // The success starts the delays over: the second round opens at 5ms again (perhaps
    // more than once, as above) and grows to 10ms.
    {
        std::vector<std::unique_ptr<e2e::Client>> held = openConnections(connectionsToExhaust);
        ASSERT_TRUE(waitFor(
            [&] {
                const auto delays = acceptDelays(service->Stderr());
                return std::find(delays.begin() + static_cast<std::ptrdiff_t>(failuresBefore), delays.end(),
                                 "10ms") != delays.end();
            },
            30s))
            << Printable(service->Stderr(), 4000);
        // Over the whole log, both rounds and what came between them.
        expectBackOffSequence(acceptDelays(service->Stderr()));
    }

    for (const std::string& line : Lines(service->Stderr())) EXPECT_TRUE(IsLogLine(line)) << Printable(line);
    if (::testing::Test::HasFailure()) std::cerr << "service stderr:\n" << service->Stderr();
}

}  // namespace
}  // namespace servicetest
