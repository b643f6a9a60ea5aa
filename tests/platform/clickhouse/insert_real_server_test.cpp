// Inserts into the real ClickHouse that scripts/run-tests starts (an old server: without
// a column list its INSERT header is empty, so these batches name their columns). Each
// case has a table of its own, dropped afterwards; rows are read back with
// clickhouse-client.

#include "platform/clickhouse/insert.h"
#include "tests/platform/clickhouse/insert_helpers.h"
#include "tests/support/require_real_server.h"
#include "tests/support/test_pki.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace clickhouse {
namespace {

using namespace std::literals;
using inserttest::RunInsert;
using inserttest::Stage;

// Runs SQL through clickhouse-client and gives its standard output (and error).
std::string ClickHouseClient(const std::string& sql) {
    // The SQL travels in a temporary file rather than on the command line, so its quotes and
    // backquotes need no shell escaping. Setup failures come back as text too: callers compare the
    // result with an exact string, so a missing config fails their check instead of passing for
    // empty output.
    const char* config = std::getenv("CLICKHOUSE_CLIENT_CONFIG");
    if (config == nullptr) return "CLICKHOUSE_CLIENT_CONFIG is not set";
    char path[] = "/tmp/insert-real-sql-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    ::close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command below reads it.
    std::ofstream(path) << sql;
    // 2>&1 folds errors into the result, which is what lets a caller take an empty string as
    // success for CREATE and DROP.
    const std::string command = fmt::format(
        "clickhouse-client --config-file='{}' --allow_experimental_low_cardinality_type=1 --multiquery < '{}' 2>&1",
        config, path);
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    ::unlink(path);
    return out;
}

struct RealCase {
    const char* what;
    std::string columns;  // the table's columns, as in CREATE TABLE
    std::string list;     // the batch's column list
    std::vector<Value> row;
    std::string select;                  // what to read back, one row, tab-separated
    std::optional<std::string> stored;   // nullopt: refused at append
};

const std::string contract = "timestamp Int64, service String, endpoint String, status_code Int64, "
                             "response_time Int64, method String";
const std::string contractList = "(timestamp, service, endpoint, status_code, response_time, method)";
// hex() turns NUL and other bytes that TabSeparated would escape into plain digits, so the
// expected text can be built with Hex.
const std::string hexRow = "timestamp, hex(service), hex(endpoint), status_code, response_time, hex(method)";
// Namespace-scope objects in one source file are initialised in order of definition, so these
// strings have to stay above realCases, which views them and formats their hex. The 1 MiB service
// reads back as 2,097,152 hex digits.
const std::string longService(1 << 20, 's');
const std::string longEndpoint(300, 'e');

std::string Hex(std::string_view bytes) {
    std::string out;
    // The loop variable is unsigned because a plain char may be signed, and 0xC3 would then format
    // as a negative number rather than C3.
    for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out;
}

// Narrowing by example: 4294967301 is 2^32 + 5, so Int32 keeps 5; -1 in a UInt8 is 255; 255 in an
// Enum8 is the signed byte -1, which names 'bad'. The DateTime case turns 03:04:05 at +01:30 into
// 01:34:05 UTC, 1704159245. Text with a NUL needs the sv suffix, since a view made from a plain
// literal would end at the first NUL. Refused rows leave select empty because nothing is read back
// for them.
const RealCase realCases[] = {
    {"a record stored exactly as sent", contract, contractList,
     {std::int64_t{1700000000123}, "checkout"sv, "/api/v1/orders"sv, std::int64_t{201}, std::int64_t{37}, "POST"sv},
     hexRow, fmt::format("1700000000123\t{}\t{}\t201\t37\t{}\n", Hex("checkout"), Hex("/api/v1/orders"), Hex("POST"))},
    {"the all-zero record", contract, contractList,
     {std::int64_t{0}, ""sv, ""sv, std::int64_t{0}, std::int64_t{0}, ""sv}, hexRow, "0\t\t\t0\t0\t\n"},
    {"negative and extreme integers", contract, contractList,
     {std::int64_t{INT64_MIN}, "s"sv, "e"sv, std::int64_t{-1}, std::int64_t{INT64_MAX}, "m"sv}, hexRow,
     fmt::format("{}\t73\t65\t-1\t{}\t6D\n", INT64_MIN, INT64_MAX)},
    {"long strings", contract, contractList,
     {std::int64_t{1}, std::string_view(longService), std::string_view(longEndpoint), std::int64_t{2}, std::int64_t{3},
      "GET"sv},
     hexRow, fmt::format("1\t{}\t{}\t2\t3\t{}\n", Hex(longService), Hex(longEndpoint), Hex("GET"))},
    {"strings with NUL and multi-byte UTF-8", contract, contractList,
     {std::int64_t{5}, "a\0b"sv, "/p\xc3\xa4th/\xe2\x82\xac/\xf0\x9f\x98\x80"sv, std::int64_t{200}, std::int64_t{9},
      "G\0T"sv},
     hexRow,
     fmt::format("5\t{}\t{}\t200\t9\t{}\n", Hex("a\0b"sv), Hex("/p\xc3\xa4th/\xe2\x82\xac/\xf0\x9f\x98\x80"),
                 Hex("G\0T"sv))},
    {"an Int32 first column keeps the low 32 bits", "timestamp Int32, method String", "(timestamp, method)",
     {std::int64_t{4294967301}, "GET"sv}, "timestamp", "5\n"},
    {"a UInt8 status stores -1 as 255", "status_code UInt8, method String", "(status_code, method)",
     {std::int64_t{-1}, "GET"sv}, "status_code", "255\n"},
    {"a FixedString(3) method of three bytes", "n Int64, method FixedString(3)", "(n, method)",
     {std::int64_t{1}, "GET"sv}, "hex(method)", "474554\n"},
    {"a FixedString(3) method of two bytes is zero-padded", "n Int64, method FixedString(3)", "(n, method)",
     {std::int64_t{1}, "PU"sv}, "hex(method)", "505500\n"},
    {"a FixedString(3) method of five bytes is refused", "n Int64, method FixedString(3)", "(n, method)",
     {std::int64_t{1}, "PATCH"sv}, "", std::nullopt},
    {"an Enum8 method by name", "n Int64, method Enum8('GET' = 1, 'POST' = 2)", "(n, method)",
     {std::int64_t{1}, "POST"sv}, "method, toInt8(method)", "POST\t2\n"},
    {"an Enum8 method that is no member is refused", "n Int64, method Enum8('GET' = 1, 'POST' = 2)", "(n, method)",
     {std::int64_t{1}, "PUT"sv}, "", std::nullopt},
    {"an Enum8 status by number", "status Enum8('ok' = 1, 'bad' = -1), method String", "(status, method)",
     {std::int64_t{255}, "GET"sv}, "status", "bad\n"},
    {"Nullable columns", "timestamp Nullable(Int64), service Nullable(String)", "(timestamp, service)",
     {std::int64_t{-7}, "svc"sv}, "timestamp, service, isNull(service)", "-7\tsvc\t0\n"},
    {"LowCardinality columns", "service LowCardinality(String), endpoint LowCardinality(Nullable(String))",
     "(service, endpoint)", {"svc"sv, "/x"sv}, "service, endpoint", "svc\t/x\n"},
    {"Float, Date and UUID columns", "f Float64, d Date, u UUID", "(f, d, u)",
     {std::int64_t{-3}, "2024-02-29"sv, "61f0c404-5cb3-11e7-907b-a6006ad3dba0"sv}, "f, d, u",
     "-3\t2024-02-29\t61f0c404-5cb3-11e7-907b-a6006ad3dba0\n"},
    {"a DateTime column takes text with an offset", "n Int64, t DateTime", "(n, t)",
     {std::int64_t{1}, "2024-01-02 03:04:05 +01:30"sv}, "toUnixTimestamp(t)", "1704159245\n"},
    {"a DateTime first column refuses the timestamp", "timestamp DateTime, method String", "(timestamp, method)",
     {std::int64_t{1700000000}, "GET"sv}, "", std::nullopt},
};

// One client serves all the cases of a test, so pool counts carry over from case to case. Members
// are destroyed in reverse order: the client goes first, then trust_, then server_.
class RealInsertTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here leaves SetUp, and GoogleTest then skips the test body, so
        // nothing dereferences server_ unless this call succeeded.
        ASSERT_TRUE(testsupport::RequireRealServer(server_));
        trust_.emplace(server_->caFile);
        Settings settings;
        settings.addresses = {server_->Address()};
        settings.database = server_->database;
        settings.user = "default";
        client_ = Client::Open(settings);
    }

    std::string TableName(std::size_t index) const {
        // The process id keeps parallel runs against one server apart and the index keeps the
        // cases apart, as in db.insert_test_4242_3.
        return fmt::format("{}.insert_test_{}_{}", server_->database, ::getpid(), index);
    }

    std::optional<testsupport::RealServer> server_;
    std::optional<testsupport::ScopedCertFile> trust_;
    std::shared_ptr<Client> client_;
};

TEST_F(RealInsertTest, BatchesWithAColumnListStoreWhatWasSent) {
    for (std::size_t i = 0; i < std::size(realCases); ++i) {
        const RealCase& c = realCases[i];
        SCOPED_TRACE(c.what);
        const std::string table = TableName(i);
        // DROP IF EXISTS clears a table left by an earlier process that had the same id and ended
        // before its own DROP.
        const std::string created = ClickHouseClient(
            fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} ({1}) ENGINE = Memory", table, c.columns));
        ASSERT_EQ(created, "");

        const inserttest::InsertOutcome outcome =
            RunInsert(client_, fmt::format("INSERT INTO {} {} VALUES", table, c.list), c.row);
        if (c.stored) {
            EXPECT_EQ(outcome.stoppedAt, Stage::done) << outcome.result.error().Message();
            const std::string read = ClickHouseClient(fmt::format("SELECT {} FROM {} FORMAT TabSeparated", c.select, table));
            // EXPECT_TRUE with a 300-character excerpt keeps a mismatch in the long-string case
            // from printing megabytes.
            EXPECT_TRUE(read == *c.stored) << read.substr(0, 300);
        } else {
            // A value the column cannot take has to stop the insert before anything is stored: the
            // table still exists and counts zero rows.
            EXPECT_EQ(outcome.stoppedAt, Stage::append);
            EXPECT_TRUE(outcome.result.has_error() && outcome.result.error().Is(Errc::valueRefused));
            EXPECT_EQ(ClickHouseClient(fmt::format("SELECT count() FROM {}", table)), "0\n");
        }
        const PoolStats stats = client_->Stats();
        EXPECT_EQ(stats.lent, 0u);
        // A success after a success still gives 1, not 2, because the connection is taken from the
        // pool and returned; a refusal brings the count to 0, and the next case has to connect
        // anew.
        EXPECT_EQ(stats.idle, c.stored ? 1u : 0u) << "sound connections go idle, refused ones are closed";
        EXPECT_EQ(ClickHouseClient(fmt::format("DROP TABLE {}", table)), "");
    }
}

TEST_F(RealInsertTest, TheServiceStatementMeetsAnEmptyHeaderAndIsRefusedAtAppend) {
    const inserttest::InsertOutcome outcome =
        RunInsert(client_, "INSERT INTO endpoints",
                  {std::int64_t{1}, "svc"sv, "/e"sv, std::int64_t{200}, std::int64_t{1}, "GET"sv});
    // Stopping at append means that prepare passed: the server accepted the statement, and what
    // fails is six values against zero columns.
    EXPECT_EQ(outcome.stoppedAt, Stage::append);
    ASSERT_TRUE(outcome.result.has_error());
    EXPECT_TRUE(outcome.result.error().Is(Errc::valueCountMismatch)) << outcome.result.error().Message();
    EXPECT_EQ(client_->Stats().idle, 0u) << "the refused batch's connection is closed";
}

}  // namespace
}  // namespace clickhouse
