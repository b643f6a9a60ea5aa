#pragma once

// What the black-box tests of the service stand on: a scripted database on the
// service's fixed port 9440 (one behaviour per fixture), the service executable started
// against it, the rows the database received decoded from their wire bytes, and checks
// of the service's log lines.

#include "platform/clickhouse/error.h"
#include "tests/e2e/harness.h"
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace servicetest {

using namespace std::chrono_literals;

inline constexpr int servicePort = 1239;
inline constexpr std::uint16_t databasePort = 9440;
inline constexpr std::string_view routePath = "/api/v1/metrics/endpoint";

// One row of the table as the service sent it, in column order.
struct StoredRow {
    std::int64_t timestamp = 0;
    std::string service;
    std::string endpoint;
    std::int64_t statusCode = 0;
    std::int64_t responseTime = 0;
    std::string method;

    bool operator==(const StoredRow&) const = default;
};
void PrintTo(const StoredRow& row, std::ostream* out);

// The bytes of the client's Data packet that carries `row` in the table's columns (at
// the protocol revision the scripted database speaks), built here from the native
// layout so that the service's own encoder is not its own judge.
std::string RowPacket(const StoredRow& row);
// The empty Data packet that ends the external tables and the data.
std::string EmptyDataPacket();

// One INSERT exchange as the database saw it.
struct SeenInsert {
    std::string query;            // the statement text
    std::string dataBeforeHeader;  // the Data packet right after the Query
    std::string rowPacket;         // the Data packet with the row, as sent
    std::string dataAfterRow;      // the Data packet that ends the data
    std::optional<StoredRow> row;  // decoded from rowPacket
    std::string problem;           // why the row did not decode
};

enum class DatabaseBehaviour {
    stores,          // answers the hello and the ping; takes every insert
    refusesInserts,  // as stores, but an exception in place of the end of stream
    stallsInserts,   // takes the statement, then never answers
    refusesHello,    // an exception in answer to the hello
    refusesPing,     // the hello, then an exception in answer to the ping
};

// The exceptions the refusing behaviours send, and the line the service is to print
// for a refusal at start-up.
clickhouse::ServerException HelloRefusal();
clickhouse::ServerException PingRefusal();
clickhouse::ServerException InsertRefusal();
std::string ExceptionLine(const clickhouse::ServerException& exception);

// The scripted ClickHouse server on 127.0.0.1:9440 with a certificate for "localhost"
// from the test CA.
class Database {
public:
    explicit Database(DatabaseBehaviour behaviour);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool Listening() const;
    std::string Error() const;

    std::size_t Connections() const;  // TCP connections accepted
    std::size_t Pings() const;
    std::size_t Statements() const;   // Query packets taken
    std::vector<SeenInsert> Inserts() const;  // complete insert exchanges
    std::vector<testsupport::ClientHello> Hellos() const;
    bool WaitForStatements(std::size_t count, std::chrono::milliseconds limit = 30s) const;

    struct Log;

private:
    std::shared_ptr<Log> log_;
    std::unique_ptr<testsupport::ScriptedServer> server_;
};

// The service executable, trusting the test CA for its database connection.
class Service {
public:
    Service();
    e2e::Process& Process() { return *process_; }
    // "Server started" logged and port 1239 taking connections.
    ::testing::AssertionResult WaitServing(std::chrono::milliseconds limit = 60s);
    std::string Stderr() { return process_->Stderr(); }
    std::string Stdout() { return process_->Stdout(); }

private:
    std::unique_ptr<e2e::Process> process_;
};

using e2e::PortTaken;

// The scripted database of `behaviour` and the service started against it, shared by
// the cases of one suite: a run of the whole test binary starts them once.
template <DatabaseBehaviour behaviour>
class ServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        problem_.clear();
        if (PortTaken(servicePort)) {
            problem_ = "something already listens on port 1239";
            return;
        }
        database_ = std::make_unique<Database>(behaviour);
        if (!database_->Listening()) {
            problem_ = "the scripted database cannot listen on 9440: " + database_->Error();
            return;
        }
        service_ = std::make_unique<Service>();
        if (::testing::AssertionResult serving = service_->WaitServing(); !serving) problem_ = serving.message();
    }

    static void TearDownTestSuite() {
        service_.reset();
        database_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(problem_.empty()) << problem_;
        ASSERT_FALSE(service_->Process().WaitExit(0ms).has_value())
            << "the service has ended; stderr: " << service_->Stderr();
    }

    void TearDown() override {
        if (HasFailure() && service_) {
            std::cerr << "service stderr:\n" << service_->Stderr() << "service stdout:\n" << service_->Stdout();
        }
    }

    static Database& Db() { return *database_; }
    static Service& Svc() { return *service_; }

private:
    static inline std::unique_ptr<Database> database_;
    static inline std::unique_ptr<Service> service_;
    static inline std::string problem_;
};

// ---- requests ----------------------------------------------------------------------

// The route's target with a query naming the case, so its access line can be found.
std::string CaseTarget(std::string_view name);

// A request message; a body goes with Content-Length unless `chunked`, where it is
// sent as chunks of at most `chunkSize` bytes.
std::string Message(std::string_view method, std::string_view target, std::string_view extraHeaders = "",
                    std::optional<std::string_view> body = std::nullopt, bool chunked = false,
                    std::size_t chunkSize = 7, std::string_view version = "HTTP/1.1");

// The status code of the first reply in `bytes`, 0 when there is none.
int FirstStatus(const std::string& bytes);

// ---- log lines ---------------------------------------------------------------------

// The complete lines of `text`, each with its line feed.
std::vector<std::string> Lines(const std::string& text);
// Whether `line` is "YYYY/MM/DD HH:MM:SS <message>\n"; sets `message` (without the
// line feed) when it is.
bool IsLogLine(const std::string& line, std::string* message = nullptr);
// Whether `text` is a duration text: 0s, 850ns, 12.5µs, 1.234567ms, 4.25s, 1h2m3.5s...
bool IsDurationText(std::string_view text);

// The access lines whose URL text is exactly `url`.
std::vector<std::string> AccessLines(const std::string& stderrText, std::string_view url);
// Waits for the access line of `url`, then checks that there is exactly one, that it
// is a well-formed log line and that it shows `status`.
::testing::AssertionResult HasAccessLine(Service& service, std::string_view url, int status,
                                         std::chrono::milliseconds limit = 30s);
// No line of `stderrText` carries `url` as its URL text.
::testing::AssertionResult HasNoAccessLine(const std::string& stderrText, std::string_view url);

// A printable form of bytes for failure messages (escapes, and cut when long).
std::string Printable(std::string_view bytes, std::size_t limit = 400);

}  // namespace servicetest
