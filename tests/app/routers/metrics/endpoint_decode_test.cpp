/*
 * Checks DecodeEndpointMetric with a table of bodies and with two scripted read failures. Each
 * table row is decoded several times, cut into chunks of different sizes, because the result must
 * not depend on where the reads split the text. Both the returned flag and the whole metric are
 * compared, since a failed decode may still have filled some fields.
 */
#include "app/routers/metrics/endpoint.h"

#include "tests/platform/json/scripted_body.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace storage {
// Stands in the metric's own namespace so that argument-dependent lookup finds it from inside
// EXPECT_EQ. A field missing from this comparison would go unchecked in the tests below.
bool operator==(const EndpointMetric& a, const EndpointMetric& b) {
    return a.Timestamp == b.Timestamp && a.Service == b.Service && a.Endpoint == b.Endpoint &&
           a.StatusCode == b.StatusCode && a.ResponseTime == b.ResponseTime && a.Method == b.Method;
}
// GoogleTest finds this by the same lookup and uses it to show both metrics when a comparison
// fails.
void PrintTo(const EndpointMetric& m, std::ostream* os) {
    *os << "{" << m.Timestamp << ", \"" << m.Service << "\", \"" << m.Endpoint << "\", " << m.StatusCode << ", "
        << m.ResponseTime << ", \"" << m.Method << "\"}";
}
}  // namespace storage

namespace routers {
namespace {

using json::testing::CutInto;
using json::testing::Chunk;
using json::testing::RunAwaitable;
using json::testing::ScriptedBody;
using storage::EndpointMetric;

// `expected` is compared for failing rows too, so it states what a failed decode leaves in the
// metric.
struct Row {
    const char* name;
    std::string body;
    bool ok;
    EndpointMetric expected;
};

const std::string kFull =
    R"({"timestamp":1700000000123,"service":"billing","endpoint":"/api/v1/pay","status_code":201,"response_time":87,"method":"POST"})";
const EndpointMetric kFullMetric{1700000000123, "billing", "/api/v1/pay", 201, 87, "POST"};

// These helpers set one field and leave the others zero or empty, so a row that uses one also
// checks that nothing else was filled.
EndpointMetric timestamp(std::int64_t t) { return EndpointMetric{t, {}, {}, 0, 0, {}}; }
EndpointMetric service(std::string s) { return EndpointMetric{0, std::move(s), {}, 0, 0, {}}; }
EndpointMetric statusCode(std::int64_t c) { return EndpointMetric{0, {}, {}, c, 0, {}}; }

// The outer object is one level, so levels - 1 arrays go inside it: nested(3) gives
// {"other":[[]]}. `levels` must be at least 1, as the unsigned subtraction would wrap at 0.
std::string nested(std::size_t levels) {
    return R"({"other":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Returns the metric even when decoding fails, with the flag in `ok`, because rows with a type
// mismatch expect the other fields to be filled.
EndpointMetric decodeIn(const std::string& text, std::size_t chunk, bool& ok) {
    ScriptedBody body(CutInto(text, chunk));
    EndpointMetric metric;
    ok = RunAwaitable(DecodeEndpointMetric(body, metric));
    return metric;
}

TEST(DecodeEndpointMetric, RecordRules) {
    // The rows tell two kinds of failure apart: a member of the wrong type is left unset while the
    // rest are stored, but a break in the grammar stores nothing. Names match without regard to
    // case, with U+017F taken as an s, yet underscores count. Of repeated names the later one
    // wins, except that null keeps the earlier value. Integers must be written without a fraction
    // or exponent, so even 1e3 is refused.
    const std::vector<Row> rows = {
        {"all six members", kFull, true, kFullMetric},
        {"empty object", "{}", true, {}},
        {"null", "null", true, {}},
        {"further members of any kind change nothing",
         R"({"extra":{"a":[1,2,{"b":null}]},"timestamp":1,"x":"y","z":[true,false],"w":-2.5e3})", true, timestamp(1)},
        {"Status_Code", R"({"Status_Code":404})", true, statusCode(404)},
        {"STATUS_CODE", R"({"STATUS_CODE":404})", true, statusCode(404)},
        {"status_CODE", R"({"status_CODE":404})", true, statusCode(404)},
        {"StatusCode names nothing", R"({"StatusCode":404,"statuscode":1,"responsetime":2})", true, {}},
        {"Timestamp", R"({"Timestamp":5})", true, timestamp(5)},
        {"TIMESTAMP", R"({"TIMESTAMP":5})", true, timestamp(5)},
        {"long s in service", "{\"\xC5\xBF" "ervice\":\"svc\"}", true, service("svc")},
        {"timestamp 1e3", R"({"timestamp":1e3})", false, {}},
        {"timestamp 12.0", R"({"timestamp":12.0})", false, {}},
        {"timestamp 1.5", R"({"timestamp":1.5})", false, {}},
        {"timestamp -0", R"({"timestamp":-0})", true, timestamp(0)},
        {"timestamp 2^63-1", R"({"timestamp":9223372036854775807})", true, timestamp(INT64_MAX)},
        {"timestamp 2^63", R"({"timestamp":9223372036854775808})", false, {}},
        {"timestamp as a string of digits", R"({"timestamp":"1700000000"})", false, {}},
        {"service as a number", R"({"service":12})", false, {}},
        {"service as true", R"({"service":true})", false, {}},
        {"service as null", R"({"service":null})", true, {}},
        {"service twice", R"({"service":"a","service":"b"})", true, service("b")},
        {"service then null", R"({"service":"a","service":null})", true, service("a")},
        {"service then SERVICE", R"({"service":"a","SERVICE":"b"})", true, service("b")},
        {"mismatch in the first member",
         R"({"timestamp":"1","service":"billing","endpoint":"/api/v1/pay","status_code":201,"response_time":87,"method":"POST"})",
         false, EndpointMetric{0, "billing", "/api/v1/pay", 201, 87, "POST"}},
        {"top-level array", "[" + kFull + "]", false, {}},
        {"escaped surrogate pair", R"({"service":"\uD83D\uDE00"})", true, service("\xF0\x9F\x98\x80")},
        {"lone escaped surrogate", R"({"service":"\uD83D"})", true, service("\xEF\xBF\xBD")},
        {"raw 0xFF", "{\"service\":\"\xFF\"}", true, service("\xEF\xBF\xBD")},
        {"raw tab", "{\"service\":\"a\tb\"}", false, {}},
        {"escaped tab", R"({"service":"a\tb"})", true, service("a\tb")},
        {"byte-order mark ahead", "\xEF\xBB\xBF" + kFull, false, {}},
        {"spaces, tabs and line breaks ahead", " \t\r\n" + kFull, true, kFullMetric},
        {"two objects in a row store the first", kFull + R"({"timestamp":2})", true, kFullMetric},
        {"object followed by any bytes", kFull + "\xFF\x00garbage", true, kFullMetric},
        {"member nested 10000 levels deep, counting the outer object", nested(10000), true, {}},
        {"member nested one level deeper", nested(10001), false, {}},
        {"grammar break after good members fills nothing", R"({"timestamp":7,"service":"a","endpoint":})", false, {}},
        {"empty body", "", false, {}},
        {"white space alone", " \r\n\t", false, {}},
        {"cut before the closing brace", kFull.substr(0, kFull.size() - 1), false, {}},
    };
    for (const Row& row : rows) {
        // Single bytes split every token and escape, 13 cuts at uneven places, and 2^20 exceeds
        // the longest body, about 20,000 bytes, so each body then stays in one piece.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{13}, std::size_t{1} << 20}) {
            // The expectations are shared by all rows, so a failure needs this trace to tell which
            // row and chunk size it came from.
            SCOPED_TRACE(::testing::Message() << row.name << ", chunks of " << chunk);
            bool ok = false;
            const EndpointMetric metric = decodeIn(row.body, chunk, ok);
            EXPECT_EQ(ok, row.ok);
            EXPECT_EQ(metric, row.expected);
        }
    }
}

TEST(DecodeEndpointMetric, ReadErrorOnlyCountsBeforeTheValueIsComplete) {
    const boost::system::error_code reset = boost::asio::error::connection_reset;
    {
        // The reset arrives together with the bytes that complete the object. Those bytes count
        // first, so the decode succeeds with all six fields.
        ScriptedBody body({Chunk{kFull.substr(0, 40), false, {}}, Chunk{kFull.substr(40), false, reset}});
        EndpointMetric metric;
        EXPECT_TRUE(RunAwaitable(DecodeEndpointMetric(body, metric)));
        EXPECT_EQ(metric, kFullMetric);
    }
    {
        // The first 40 characters end inside the service text, after "bi". The timestamp has
        // already come in full, yet the metric must stay empty, as no field is stored from a value
        // that never completes.
        ScriptedBody body({Chunk{kFull.substr(0, 40), false, reset}});
        EndpointMetric metric;
        EXPECT_FALSE(RunAwaitable(DecodeEndpointMetric(body, metric)));
        EXPECT_EQ(metric, EndpointMetric{});
    }
}

}  // namespace
}  // namespace routers
