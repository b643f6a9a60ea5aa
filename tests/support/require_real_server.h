#pragma once

// For tests that need the real ClickHouse: its description from the environment, or a
// failure that says how to run them. Use as ASSERT_TRUE(RequireRealServer(server)).

#include "tests/support/real_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace testsupport {

inline ::testing::AssertionResult RequireRealServer(std::optional<RealServer>& server) {
    std::string missing;
    server = RealServer::FromEnvironment(&missing);
    if (server) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the real server's variables are missing (" << missing
                                         << "); run the tests through scripts/run-tests";
}

}  // namespace testsupport
