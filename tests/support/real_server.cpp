/*
 * Builds the real server's description from five environment variables, or returns nothing if one
 * is unset, empty or, for the port, outside 1 to 65535.
 */
#include "tests/support/real_server.h"

#include <cstdlib>

namespace testsupport {

std::optional<RealServer> RealServer::FromEnvironment(std::string* missing) {
    RealServer server;
    auto get = [&](const char* name, std::string& out) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            // Later failures leave the first name in place, provided the caller's string starts
            // empty.
            if (missing != nullptr && missing->empty()) *missing = name;
            return false;
        }
        out = value;
        return true;
    };
    std::string port;
    bool ok = get("CLICKHOUSE_CA", server.caFile);
    ok = get("CLICKHOUSE_SECURE_PORT", port) && ok;
    ok = get("CLICKHOUSE_DATABASE", server.database) && ok;
    ok = get("CLICKHOUSE_LOCKED_USER", server.lockedUser) && ok;
    ok = get("CLICKHOUSE_LOCKED_PASSWORD", server.lockedPassword) && ok;
    if (!ok) return std::nullopt;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    // Text without a leading number gives 0 from strtol, so it is refused here too.
    if (value <= 0 || value > 65535) {
        if (missing != nullptr) *missing = "CLICKHOUSE_SECURE_PORT (not a port)";
        return std::nullopt;
    }
    server.securePort = static_cast<std::uint16_t>(value);
    return server;
}

}  // namespace testsupport
