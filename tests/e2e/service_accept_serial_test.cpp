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

TEST(ServiceOutOfDescriptors, LogsAcceptFailuresWithGrowingDelaysAndServesAgainOnceFreed) {
    ASSERT_FALSE(PortTaken(servicePort));
    if (serviceChecksDynamicTypes()) {
        GTEST_SKIP() << "the service is built with the sanitizer's dynamic type check, which misfires without "
                        "free descriptors";
    }
    std::unique_ptr<Service> service = startWithDescriptorLimit(serviceDescriptorLimit);
    ASSERT_TRUE(service->WaitServing());

    const std::vector<std::string> growing = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
    {
        std::vector<std::unique_ptr<e2e::Client>> held = openConnections(connectionsToExhaust);
        ASSERT_TRUE(waitFor([&] { return acceptDelays(service->Stderr()).size() >= growing.size() + 1; }, 30s))
            << Printable(service->Stderr(), 4000);
        const std::vector<std::string> delays = acceptDelays(service->Stderr());
        for (std::size_t i = 0; i < growing.size(); ++i) EXPECT_EQ(delays[i], growing[i]) << "failure " << i + 1;
        EXPECT_EQ(delays[growing.size()], "1s") << "the delay stays at its cap";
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
    // Failures logged while the first round's connections were let go (each between two
    // successful accepts, so each at 5ms) are behind this point.
    const std::size_t failuresBefore = acceptDelays(service->Stderr()).size();

    // A success in between starts the delays over: after the cap of the first round the
    // delays begin again at 5ms and grow. Accepts that still succeed while the new
    // connections use up the descriptors each reset the delay once more, so the round
    // may open with several 5ms; it then grows to 10ms.
    {
        std::vector<std::unique_ptr<e2e::Client>> held = openConnections(connectionsToExhaust);
        auto firstTenAfter = [&](const std::vector<std::string>& delays) {
            std::size_t i = failuresBefore;
            while (i < delays.size() && delays[i] != "10ms") ++i;
            return i;
        };
        ASSERT_TRUE(waitFor(
            [&] {
                const auto delays = acceptDelays(service->Stderr());
                return firstTenAfter(delays) < delays.size();
            },
            30s))
            << Printable(service->Stderr(), 4000);
        const std::vector<std::string> delays = acceptDelays(service->Stderr());
        const std::size_t ten = firstTenAfter(delays);
        ASSERT_GT(ten, failuresBefore);
        EXPECT_EQ(delays[ten - 1], "5ms");
        for (std::size_t k = failuresBefore; k < ten; ++k) EXPECT_EQ(delays[k], "5ms") << "failure " << k + 1;
    }

    for (const std::string& line : Lines(service->Stderr())) EXPECT_TRUE(IsLogLine(line)) << Printable(line);
    if (::testing::Test::HasFailure()) std::cerr << "service stderr:\n" << service->Stderr();
}

}  // namespace
}  // namespace servicetest
