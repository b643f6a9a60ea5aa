#pragma once

// What the end-to-end tests against the real ClickHouse stand on: the server that
// scripts/run-tests started (read back with clickhouse-client, stopped and started
// with the project's scripts), the development front and the service as child
// processes on their fixed ports, raw HTTP connections, and latency summaries.

#include "tests/e2e/harness.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbtest {

using namespace std::chrono_literals;

inline constexpr int servicePort = 1239;
inline constexpr std::uint16_t databasePort = 9440;  // where the service looks for its database
inline constexpr std::string_view routeTarget = "/api/v1/metrics/endpoint";

// Other engineers' runs use the same fixed ports: a test waits this long for them.
inline constexpr std::chrono::seconds portWaitLimit{240};
// Longest wait for any one reply of the service.
inline constexpr std::chrono::seconds replyLimit{120};

// The real server as scripts/clickhouse-start described it in the environment.
struct RealDatabase {
    std::string dir;           // CLICKHOUSE_DIR
    std::string caFile;        // CLICKHOUSE_CA
    std::string clientConfig;  // CLICKHOUSE_CLIENT_CONFIG
    std::uint16_t securePort = 0;
    std::uint16_t plainPort = 0;

    // Empty when a variable is missing; `missing` then names it.
    static std::optional<RealDatabase> FromEnvironment(std::string* missing);
};

// A program's output once it has ended (status nullopt when it did not end in time).
struct CommandResult {
    std::optional<int> status;
    std::string out;
    std::string err;
};
CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         std::chrono::milliseconds limit = 120s);

// The first `name` on PATH, else /usr/bin/name.
std::string FindProgram(std::string_view name);
// The built front, in the tools folder beside the service executable under test.
std::string FrontBinary();
// The repository's scripts folder.
std::string ScriptsDir();

// ---- the real server ---------------------------------------------------------------

// One statement through clickhouse-client; `out` gets its standard output.
::testing::AssertionResult Query(const RealDatabase& db, const std::string& sql, std::string* out);
// A statement whose answer is TSV: its rows split at tabs (values left escaped).
::testing::AssertionResult QueryRows(const RealDatabase& db, const std::string& sql,
                                     std::vector<std::vector<std::string>>* rows);
// The rows of quorvane.endpoints that match `where`, each value exact (strings travel
// as hex, so NUL bytes and invalid UTF-8 come back unchanged), sorted.
struct Row {
    std::int64_t timestamp = 0;
    std::string service;
    std::string endpoint;
    std::int64_t statusCode = 0;
    std::int64_t responseTime = 0;
    std::string method;

    auto operator<=>(const Row&) const = default;
};
void PrintTo(const Row& row, std::ostream* out);
::testing::AssertionResult ReadRows(const RealDatabase& db, const std::string& where, std::vector<Row>* rows);
::testing::AssertionResult CountRows(const RealDatabase& db, const std::string& where, std::uint64_t* count);

// scripts/clickhouse-stop and clickhouse-start with the server's own directory. Start
// is idempotent: it leaves a running server alone.
::testing::AssertionResult StopServer(const RealDatabase& db);
::testing::AssertionResult StartServer(const RealDatabase& db);

// A value found in no earlier run: "e2edb-<what>-<pid>-<clock>", letters, digits and
// dashes only, so that it can stand in a SQL literal as it is.
std::string RunMarker(std::string_view what);

// ---- the processes -------------------------------------------------------------------

using e2e::PortTaken;
// Waits until nothing listens on the service's port and its database port.
::testing::AssertionResult WaitForFreePorts(std::chrono::milliseconds limit = portWaitLimit);

// The development front on localhost:9440, forwarding to the real server's plain port.
class Front {
public:
    explicit Front(const RealDatabase& db);
    ::testing::AssertionResult WaitListening(std::chrono::milliseconds limit = 30s);
    e2e::Process& Process() { return *process_; }

private:
    std::unique_ptr<e2e::Process> process_;
};

// The service executable, trusting the real server's CA, logging in with `password`.
class Service {
public:
    Service(const RealDatabase& db, std::string password = "");
    // "Server started" logged and port 1239 taking connections.
    ::testing::AssertionResult WaitServing(std::chrono::milliseconds limit = 120s);
    e2e::Process& Process() { return *process_; }
    std::string Stdout() { return process_->Stdout(); }
    std::string Stderr() { return process_->Stderr(); }

private:
    std::unique_ptr<e2e::Process> process_;
};

// The last lines of a process's output, for failure messages.
std::string Tail(const std::string& text, std::size_t lines = 30);

// ---- HTTP over the wire ------------------------------------------------------------

// A client connection whose reads wait as long as the service may take to answer and
// pass over the interim 100 Continue.
class Connection : public e2e::Client {
public:
    explicit Connection(int port) : e2e::Client(port) {}
    std::optional<e2e::Reply> Read(std::chrono::milliseconds limit = replyLimit) { return ReadFinal(limit); }
};

// A request message for the route; the body with Content-Length.
std::string RouteRequest(std::string_view body, std::string_view extraHeaders = "");
// The same body in chunks of at most `chunkSize` bytes.
std::string ChunkedRouteRequest(std::string_view body, std::size_t chunkSize = 7);
// A well-formed measurement of the six fields.
std::string MeasurementJson(std::int64_t timestamp, std::string_view service, std::string_view endpoint,
                            std::int64_t statusCode, std::int64_t responseTime, std::string_view method);

// Posts on one keep-alive connection, opening a new one when the service closed it.
class Sender {
public:
    // The reply's status, 0 when none came (the connection failed or closed first).
    int Post(std::string_view body);

private:
    std::optional<Connection> connection_;
};

// ---- figures -------------------------------------------------------------------------

// "n=.. p50=..ms p90=..ms p99=..ms max=..ms"
std::string Percentiles(std::vector<std::chrono::nanoseconds> samples);

// Raises this process's open-file limit (children inherit it) to at least `want`.
::testing::AssertionResult RaiseFileLimit(rlim_t want);

// ---- the usual set-up ----------------------------------------------------------------

// The real server running, the front on 9440 in front of it and the service on 1239,
// started afresh for each test. On a failure the processes' output is shown.
class FrontAndService : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs before the processes start, which inherit what it sets.
    virtual void BeforeStart() {}

    RealDatabase db_;
    std::unique_ptr<Front> front_;
    std::unique_ptr<Service> service_;
};

}  // namespace dbtest
