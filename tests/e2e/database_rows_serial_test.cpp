// Measurements posted over HTTP to the service, stored through the front in the real
// ClickHouse and read back with clickhouse-client: every value exactly as the JSON
// text stood for it.

#include "tests/e2e/database_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace dbtest {
namespace {

// The cases write both ends of the range as plain digits in their JSON. A number that took a
// detour through double would show here, since double holds every whole number exactly only up to
// 2^53.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
// Being a std::string and not a bare literal, it lets the expected values be joined with +, as in
// "a" + fffd + "b".
const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD, the replacement character

// The stored row is written out by hand and never computed from the request, so a mistake in
// reading the JSON cannot cancel itself out. The name only labels failures, through SCOPED_TRACE.
struct RowCase {
    std::string name;
    std::string request;  // the whole HTTP message
    Row stored;
};

using StoredRowsTest = FrontAndService;

// The order matters: count the all-zero rows, post the cases, post the two bodies that leave no
// marker, then read back and count again. The test has no wait of its own between the last 202 and
// the queries, so it expects an acknowledged row to be visible to them.
TEST_F(StoredRowsTest, EveryValueIsReadBackExactlyAsPosted) {
    // Each row carries the run's marker in its service or its endpoint.
    const std::string m = RunMarker("rows");
    // 6 bytes of prefix and 100,000 of x make a value of 100,006 bytes, longer than the 65,536
    // bytes that the harness reads from a socket at a time.
    const std::string longEndpoint = "/long/" + std::string(100'000, 'x');

    const std::vector<RowCase> cases = {
        {"all six fields",
         RouteRequest(MeasurementJson(1700000000123, m, "/api/orders", 200, 5321, "GET")),
         {1700000000123, m, "/api/orders", 200, 5321, "GET"}},
        {"zeros and empty strings written out",
         RouteRequest(fmt::format(
             R"({{"timestamp":0,"service":"{}","endpoint":"","status_code":0,"response_time":0,"method":""}})", m)),
         {0, m, "", 0, 0, ""}},
        {"absent members stay zero and empty",
         RouteRequest(fmt::format(R"({{"service":"{}","endpoint":"/absent"}})", m)), {0, m, "/absent", 0, 0, ""}},
        {"an empty service", RouteRequest(fmt::format(R"({{"service":"","endpoint":"{}","status_code":-1}})", m)),
         {0, "", m, -1, 0, ""}},
        {"int64 minimum and maximum",
         RouteRequest(fmt::format(R"({{"timestamp":-9223372036854775808,"service":"{}","endpoint":"/min-max",)"
                                  R"("status_code":9223372036854775807,"response_time":-9223372036854775808}})",
                                  m)),
         {int64Min, m, "/min-max", int64Max, int64Min, ""}},
        {"int64 maximum and minimum, and minus zero",
         RouteRequest(fmt::format(R"({{"timestamp":9223372036854775807,"service":"{}","endpoint":"/max-min",)"
                                  R"("status_code":-9223372036854775808,"response_time":-0,"method":"M"}})",
                                  m)),
         {int64Max, m, "/max-min", int64Min, 0, "M"}},
        {"NUL bytes from escapes",
         RouteRequest(fmt::format(R"({{"service":"{}","endpoint":"a\u0000b\u0000","method":"\u0000"}})", m)),
         {0, m, std::string("a\0b\0", 4), 0, 0, std::string(1, '\0')}},
        {"multi-byte UTF-8 as raw bytes",
         RouteRequest(fmt::format(R"({{"service":"{}","endpoint":"/café/日本/😀","method":"ПОСТ"}})", m)),
         {0, m, "/café/日本/😀", 0, 0, "ПОСТ"}},
        {"escaped characters and a surrogate pair",
         RouteRequest(fmt::format(R"({{"service":"{}","endpoint":"\u00e9\u65E5\ud83d\ude00","method":"\u0041"}})", m)),
         {0, m, "é日😀", 0, 0, "A"}},
        {"lone surrogate escapes become U+FFFD",
         RouteRequest(fmt::format(R"({{"service":"{}","endpoint":"a\ud800b\udc00c\ud83dx"}})", m)),
         {0, m, "a" + fffd + "b" + fffd + "c" + fffd + "x", 0, 0, ""}},
        {"a raw 0xFF becomes U+FFFD",
         RouteRequest(fmt::format(R"({{"service":"{}","endpoint":"x)"
                                  "\xFF"
                                  R"(y","method":")"
                                  "\xFF"
                                  R"("}})",
                                  m)),
         {0, m, "x" + fffd + "y", 0, 0, fffd}},
        {"ill-formed raw UTF-8 becomes one U+FFFD per byte",
         // A cut sequence, an overlong form, an encoded surrogate, a code point above
         // U+10FFFF and a stray continuation byte.
         RouteRequest(fmt::format(R"({{"service":"{}","endpoint":")"
                                  "\xE6\x97!\xC0\xAF!\xED\xA0\x80!\xF4\x90\x80\x80!\x80"
                                  R"("}})",
                                  m)),
         {0, m,
          fffd + fffd + "!" + fffd + fffd + "!" + fffd + fffd + fffd + "!" + fffd + fffd + fffd + fffd + "!" + fffd, 0,
          0, ""}},
        {"backslash escapes",
         RouteRequest(fmt::format(R"({{"service":"{}","endpoint":"\"\\\/\b\f\n\r\t"}})", m)),
         {0, m, "\"\\/\b\f\n\r\t", 0, 0, ""}},
        {"keys in other letter case",
         RouteRequest(fmt::format(R"({{"SERVICE":"{}","Endpoint":"/case","Status_Code":404,"TIMESTAMP":7,)"
                                  R"("Response_TIME":8,"METHOD":"PUT"}})",
                                  m)),
         {7, m, "/case", 404, 8, "PUT"}},
        {"a key with LATIN SMALL LETTER LONG S",
         RouteRequest(fmt::format(R"({{"ſervice":"{}","endpoint":"/long-s"}})", m)), {0, m, "/long-s", 0, 0, ""}},
        {"the last member wins and a later null keeps the value",
         RouteRequest(fmt::format(
             R"({{"service":"{}","endpoint":"/first","endpoint":"/second","method":"GET","method":null}})", m)),
         {0, m, "/second", 0, 0, "GET"}},
        {"unknown members are skipped",
         RouteRequest(fmt::format(
             R"({{"service":"{}","extra":{{"a":[1,2.5,{{"b":null}}]}},"StatusCode":5,"endpoint":"/extra"}})", m)),
         {0, m, "/extra", 0, 0, ""}},
        {"only the first value of the body counts",
         RouteRequest(fmt::format(R"({{"service":"{0}","endpoint":"/first-value"}} {{"service":"{0}","endpoint":"/x"}})",
                                  m)),
         {0, m, "/first-value", 0, 0, ""}},
        {"a chunked body",
         ChunkedRouteRequest(MeasurementJson(42, m, "/chunked", 201, 9, "PATCH"), 5),
         {42, m, "/chunked", 201, 9, "PATCH"}},
        {"a sender that waits for 100 Continue",
         RouteRequest(MeasurementJson(43, m, "/continue", 202, 10, "POST"), "Expect: 100-continue\r\n"),
         {43, m, "/continue", 202, 10, "POST"}},
        {"an endpoint of 100,000 bytes",
         RouteRequest(fmt::format(R"({{"service":"{}","endpoint":"{}"}})", m, longEndpoint)),
         {0, m, longEndpoint, 0, 0, ""}},
    };

    // A row of zeros and empty strings cannot carry a marker: it is counted instead.
    const std::string allZero =
        "timestamp = 0 AND service = '' AND endpoint = '' AND status_code = 0 AND response_time = 0 AND method = ''";
    // Rows from earlier runs can match the same filter, so only the growth means anything. The
    // cases add nothing to it, because each of them carries the marker.
    std::uint64_t zeroRowsBefore = 0;
    ASSERT_TRUE(CountRows(db_, allZero, &zeroRowsBefore));

    std::vector<Row> expected;
    // A new connection for each case keeps bytes left over from one reply from being taken for the
    // start of the next.
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(servicePort);
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.Send(c.request));
        // With the Expect header the service may send 100 Continue first; this Read passes over
        // it, so the status checked below is the final one.
        const std::optional<e2e::Reply> reply = connection.Read();
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(reply->status, 202) << reply->statusLine;
        // A wrong status does not end the test, so the row is still expected and the comparison at
        // the end also tells whether it was stored.
        expected.push_back(c.stored);
    }
    // These two bodies add nothing to the expected rows, since the marker query cannot find what
    // they store. Send returns false on a connection that failed, which is why connected() is not
    // asked first.
    for (const std::string body : {"{}", "null"}) {
        SCOPED_TRACE(body);
        Connection connection(servicePort);
        ASSERT_TRUE(connection.Send(RouteRequest(body)));
        const std::optional<e2e::Reply> reply = connection.Read();
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(reply->status, 202) << reply->statusLine;
    }

    std::vector<Row> stored;
    // The marker holds only letters, digits and dashes, so neither of LIKE's wildcards, % and _,
    // can occur in it. The one argument fills both {0} places.
    ASSERT_TRUE(ReadRows(db_, fmt::format("service LIKE '{0}%' OR endpoint LIKE '{0}%'", m), &stored));
    // ReadRows returns its rows sorted, while these stand in posting order. Row compares its
    // members as declared, timestamp first, so the int64 minimum case moves to the front.
    // Comparing whole vectors also catches a row stored twice or not at all.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected) << "one row for each request, every value exact";

    std::uint64_t zeroRowsAfter = 0;
    ASSERT_TRUE(CountRows(db_, allZero, &zeroRowsAfter));
    // With 5 such rows before, 7 are wanted now. The counts are unsigned, so a drop would wrap to
    // a huge number and fail as well.
    EXPECT_EQ(zeroRowsAfter - zeroRowsBefore, 2u) << "\"{}\" and \"null\" each store a row of zeros and empty strings";
}

}  // namespace
}  // namespace dbtest
