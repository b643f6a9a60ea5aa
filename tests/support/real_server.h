#pragma once

// The real ClickHouse that scripts/run-tests starts, described by the KEY=VALUE lines
// of scripts/clickhouse-start in the environment. A test that needs it fails (never
// skips) when they are missing.

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

struct RealServer {
    std::string caFile;            // CLICKHOUSE_CA
    std::uint16_t securePort = 0;  // CLICKHOUSE_SECURE_PORT
    std::string database;          // CLICKHOUSE_DATABASE
    std::string lockedUser;        // CLICKHOUSE_LOCKED_USER
    std::string lockedPassword;    // CLICKHOUSE_LOCKED_PASSWORD

    // "localhost:<secure port>"
    std::string Address() const { return "localhost:" + std::to_string(securePort); }

    // Empty when a variable is missing; `missing` then names it.
    static std::optional<RealServer> FromEnvironment(std::string* missing = nullptr);
};

}  // namespace testsupport
