// Malformed requests over the wire to the service, with the real server behind the
// front: each one is answered with a status, none stores anything, and the service
// goes on serving.

#include "tests/e2e/database_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dbtest {
namespace {

// What becomes of the connection after the answer.
enum class After {
    closed,  // the framing is lost (or the head was refused for its size): it must close
    open,    // the request was framed soundly: the same connection serves the next one
    either,
};

struct BadInput {
    std::string name;
    std::string request;          // the bytes sent
    // More than one status is listed where a server may fairly answer in different ways, such as
    // 400 or 505 for a version it does not speak.
    std::vector<int> statuses;    // acceptable answers
    After after;
    bool senderStops = false;     // the sender shuts its side after the bytes
};

// Joins the statuses for the failure message: 400 and 505 become "400 or 505".
std::string statusesText(const std::vector<int>& statuses) {
    std::string text;
    for (const int s : statuses) text += (text.empty() ? "" : " or ") + std::to_string(s);
    return text;
}

using BadInputTest = FrontAndService;

TEST_F(BadInputTest, EveryMalformedRequestIsAnsweredAndStoresNothingAndTheServiceServesOn) {
    // The marker goes into the service or the endpoint of the bodies, so one query after the loop
    // can count the rows that any case let through.
    const std::string m = RunMarker("bad");
    // Well-formed on its own: only the fault around it may keep it from being stored.
    const std::string body = MeasurementJson(1, m, "/bad-input", 200, 1, "POST");
    const std::string route(routeTarget);
    // The true length of the body, so a case built with it is framed soundly unless its own fields
    // say otherwise.
    const std::string length = fmt::format("Content-Length: {}\r\n", body.size());
    // A request line, then a Host field, `fields` and the body with its length.
    auto request = [&](const std::string& line, const std::string& fields = "") {
        // The extra fields land between Host and Content-Length and must bring their own line
        // ends. Passing a second Host line here, for instance, gives the case with two Host
        // fields.
        return line + "\r\nHost: localhost\r\n" + fields + length + "\r\n" + body;
    };
    const std::string post = "POST " + route + " HTTP/1.1";
    // A head with the Host field and `fields` only, for framings written out by hand.
    auto head = [&](const std::string& fields) { return post + "\r\nHost: localhost\r\n" + fields + "\r\n"; };
    // A sound head followed by `text` as a body with its length.
    auto withBody = [&](const std::string& text) { return RouteRequest(text); };
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    // Chunk sizes are written in hexadecimal, so a body of 100 bytes would be announced as 64. The
    // chunk of size zero and the empty line end the body.
    const std::string oneChunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);

    std::string manyFields;
    // Each field is short and only the sum is too big: the loop stops just past 1,100,000 bytes,
    // while 1 MiB and 4 KiB are 1,052,672. The cases with one long field or a long request line
    // use 1,060,000 characters and pass the same limit.
    for (int i = 0; manyFields.size() <= 1'100'000; ++i) manyFields += fmt::format("X-Field-{}: {}\r\n", i, std::string(48, 'a'));
    std::string tooDeep = fmt::format(R"({{"service":"{}","deep":)", m);
    // The object around the arrays is a level too, so 10,000 arrays make a depth of 10,001. The
    // brackets all match, which leaves the depth as the only fault.
    tooDeep += std::string(10'000, '[') + std::string(10'000, ']') + "}";

    // The last value follows from the framing. Where the end of the request cannot be known, as
    // with two different lengths, the connection must close. Where the length is sound and only
    // the JSON is wrong, it must stay usable. The remaining cases accept both. Several numbers sit
    // just past a boundary: 18446744073709551616 and the chunk size 10000000000000000 are both 2
    // to the power of 64, one more than 64 bits can hold, and 9223372036854775808 is one more than
    // the int64 maximum.
    const std::vector<BadInput> cases = {
        // ---- request heads ----
        {"no version in the request line", request("POST " + route), {400}, After::either},
        {"a lower-case protocol name", request("POST " + route + " http/1.1"), {400}, After::either},
        {"version 2.0 in an HTTP/1 request line", request("POST " + route + " HTTP/2.0"), {400, 505}, After::either},
        {"a separator inside the method", request("PO,ST " + route + " HTTP/1.1"), {400}, After::either},
        {"a control character in the target", request("POST " + route + "?\x01 HTTP/1.1"), {400}, After::either},
        {"a target that is no path", request("POST api/v1/metrics/endpoint HTTP/1.1"), {400}, After::either},
        {"no Host field in HTTP/1.1", post + "\r\n" + length + "\r\n" + body, {400}, After::either},
        {"two Host fields", request(post, "Host: localhost\r\n"), {400}, After::either},
        {"a Host value that is no host name", post + "\r\nHost: local host\r\n" + length + "\r\n" + body, {400},
         After::either},
        {"a field line without a colon", request(post, "X-Broken-Field\r\n"), {400}, After::either},
        {"white space between a field name and its colon", head("Content-Length : " + std::to_string(body.size()) + "\r\n") + body,
         {400}, After::either},
        {"a space inside a field name", request(post, "X Broken: 1\r\n"), {400}, After::either},
        {"an empty field name", request(post, ": 1\r\n"), {400}, After::either},
        {"a NUL byte in a field value", request(post, std::string("X-A: a\0b\r\n", 10)), {400}, After::either},
        {"a bare CR in a field value", request(post, "X-A: a\rb\r\n"), {400}, After::either},
        {"an expectation other than 100-continue", request(post, "Expect: 200-ok\r\n"), {417}, After::either},
        // ---- framing by the head ----
        {"a Content-Length that is no number", head("Content-Length: 1x\r\n") + body, {400}, After::closed},
        {"a negative Content-Length", head("Content-Length: -1\r\n") + body, {400}, After::closed},
        {"a Content-Length beyond 64 bits", head("Content-Length: 18446744073709551616\r\n") + body, {400},
         After::closed},
        {"two different Content-Length fields",
         head(fmt::format("Content-Length: {}\r\nContent-Length: {}\r\n", body.size(), body.size() + 1)) + body, {400},
         After::closed},
        {"a Content-Length list of different values",
         head(fmt::format("Content-Length: {}, {}\r\n", body.size(), body.size() + 1)) + body, {400}, After::closed},
        {"a transfer coding other than chunked, alone", head("Transfer-Encoding: gzip\r\n") + body, {400},
         After::closed},
        {"chunked not the last transfer coding", head("Transfer-Encoding: chunked, gzip\r\n") + oneChunk, {400},
         After::closed},
        {"a transfer coding the server does not implement, before chunked",
         head("Transfer-Encoding: gzip, chunked\r\n") + oneChunk, {400, 501}, After::either},
        {"an unknown transfer coding and chunked in two fields",
         head("Transfer-Encoding: x-unknown\r\nTransfer-Encoding: chunked\r\n") + oneChunk, {400, 501}, After::either},
        // ---- heads over the limit (1 MiB and 4 KiB) ----
        {"one field over the head limit", request(post, "X-Big: " + std::string(1'060'000, 'a') + "\r\n"), {431},
         After::closed},
        {"many fields over the head limit", request(post, manyFields), {431}, After::closed},
        {"a request line over the head limit", request("POST " + route + "?" + std::string(1'060'000, 'q') + " HTTP/1.1"),
         {431}, After::closed},
        // ---- bodies framed by Content-Length ----
        {"an object cut off", withBody(fmt::format(R"({{"service":"{}","endpoint":"/x")", m)), {400}, After::open},
        {"a byte-order mark ahead of the object", withBody("\xEF\xBB\xBF" + body), {400}, After::open},
        {"a raw tab inside a string", withBody(fmt::format("{{\"service\":\"{}\",\"endpoint\":\"a\tb\"}}", m)), {400},
         After::open},
        {"an unknown backslash escape", withBody(fmt::format(R"({{"service":"{}","endpoint":"\x41"}})", m)), {400},
         After::open},
        {"a trailing comma", withBody(fmt::format(R"({{"service":"{}",}})", m)), {400}, After::open},
        {"a number with a leading zero", withBody(fmt::format(R"({{"service":"{}","timestamp":012}})", m)), {400},
         After::open},
        {"a number with a plus sign", withBody(fmt::format(R"({{"service":"{}","timestamp":+1}})", m)), {400},
         After::open},
        {"a fraction for an integer", withBody(fmt::format(R"({{"service":"{}","timestamp":1.5}})", m)), {400},
         After::open},
        {"an exponent for an integer", withBody(fmt::format(R"({{"service":"{}","timestamp":1e3}})", m)), {400},
         After::open},
        {"one past the int64 maximum",
         withBody(fmt::format(R"({{"service":"{}","timestamp":9223372036854775808}})", m)), {400}, After::open},
        {"one below the int64 minimum",
         withBody(fmt::format(R"({{"service":"{}","response_time":-9223372036854775809}})", m)), {400}, After::open},
        {"digits in a string for an integer", withBody(fmt::format(R"({{"service":"{}","status_code":"200"}})", m)),
         {400}, After::open},
        {"a number for a string", withBody(fmt::format(R"({{"endpoint":"{}","method":5}})", m)), {400}, After::open},
        {"a mismatch in the first member, the rest right",
         withBody(fmt::format(R"({{"timestamp":true,"service":"{}","endpoint":"/e","status_code":1}})", m)), {400},
         After::open},
        {"a top-level array holding a measurement", withBody("[" + body + "]"), {400}, After::open},
        {"a top-level string", withBody("\"" + m + "\""), {400}, After::open},
        {"an upper-case literal", withBody(fmt::format(R"({{"service":"{}","method":NULL}})", m)), {400}, After::open},
        {"nesting one level past the limit", withBody(tooDeep), {400}, After::open},
        {"an empty body", withBody(""), {400}, After::open},
        {"a Content-Length shorter than the object", head("Content-Length: 20\r\n") + body, {400}, After::either},
        {"a body cut short by the sender", head("Content-Length: 1000\r\n") + body.substr(0, body.size() - 1), {400},
         After::either, true},
        // ---- chunked bodies, broken before the object is complete ----
        {"a chunk size that is not hexadecimal", head(chunked) + "zz\r\n" + body + "\r\n0\r\n\r\n", {400},
         After::closed},
        {"a negative chunk size", head(chunked) + "-5\r\n" + body + "\r\n0\r\n\r\n", {400}, After::closed},
        {"a chunk size beyond 64 bits", head(chunked) + "10000000000000000\r\n" + body, {400}, After::closed},
        {"no line end after the chunk size", head(chunked) + "5" + body + "\r\n0\r\n\r\n", {400}, After::closed},
        {"chunk data longer than its size", head(chunked) + "5\r\n" + body + "\r\n0\r\n\r\n", {400}, After::closed},
        {"a chunk extension without a name", head(chunked) + fmt::format("{:x};\r\n", body.size()) + body + "\r\n0\r\n\r\n",
         {400}, After::closed},
        {"the last chunk before the object ends",
         head(chunked) + fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size() - 1, body.substr(0, body.size() - 1)), {400},
         After::open},
        {"the sender stops inside a chunk", head(chunked) + fmt::format("{:x}\r\n", body.size()) + body.substr(0, 20),
         {400}, After::either, true},
    };

    // A complete request without a body, used to probe a connection after a refused one. It
    // carries no measurement, so it cannot add a row to the count.
    const std::string routeGet = "GET " + route + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Each case gets a connection of its own, so bytes left over from one broken request cannot
    // disturb the next case.
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(servicePort);
        // This ends the whole test, since a service that no longer accepts connections would fail
        // all later cases for the same reason.
        ASSERT_TRUE(connection.connected());
        connection.Send(c.request);  // the service may stop reading and close early
        // Tells the service that no more bytes will come. The case that announces 1000 bytes and
        // sends fewer would otherwise leave it waiting for the rest.
        if (c.senderStops) connection.ShutdownWrite();
        const std::optional<e2e::Reply> reply = connection.Read(30s);
        if (!reply.has_value()) {
            // Recorded without ending the test, so the remaining cases still run; the checks below
            // need a reply and are skipped.
            ADD_FAILURE() << "no answer";
            continue;
        }
        EXPECT_TRUE(std::find(c.statuses.begin(), c.statuses.end(), reply->status) != c.statuses.end())
            << "answered " << reply->statusLine << ", expected " << statusesText(c.statuses);
        // After a framing error the service cannot tell where the next request begins. If it read
        // on, the rest of the broken body could be taken for a new request.
        if (c.after == After::closed) {
            EXPECT_TRUE(connection.ClosedByPeer()) << "the connection stays open though its framing is lost";
        } else if (c.after == After::open) {
            // The first answer has been read by now, so the next one on this connection belongs to
            // the probe.
            ASSERT_TRUE(connection.Send(routeGet));
            const std::optional<e2e::Reply> next = connection.Read(30s);
            // The status 400 is the expected answer to the GET. It shows that the service found
            // the start of the second request and did not read leftover bytes of the first.
            EXPECT_TRUE(next.has_value() && next->status == 400)
                << "the same connection does not serve the next request";
        }
    }

    std::uint64_t stored = 0;
    // The endpoint is searched as well because the case with a number for the method puts the
    // marker there and has no service. {0} uses the one argument in both places.
    ASSERT_TRUE(CountRows(db_, fmt::format("service = '{0}' OR endpoint = '{0}'", m), &stored));
    EXPECT_EQ(stored, 0u) << "rows stored from malformed requests";

    // The service still serves, and stores.
    const std::string after = RunMarker("bad-after");
    // A marker of its own keeps rows from the cases above out of this query, and a new connection
    // keeps their state out of this request.
    Connection connection(servicePort);
    ASSERT_TRUE(connection.Send(RouteRequest(MeasurementJson(2, after, "/after", 200, 2, "GET"))));
    const std::optional<e2e::Reply> reply = connection.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 202);
    std::vector<Row> rows;
    ASSERT_TRUE(ReadRows(db_, fmt::format("service = '{}'", after), &rows));
    // Comparing the whole list checks two things at once: exactly one row was stored, and each of
    // its six values is the one that was sent.
    EXPECT_EQ(rows, (std::vector<Row>{{2, after, "/after", 200, 2, "GET"}}));
}

}  // namespace
}  // namespace dbtest
