// The service end to end against a database that takes every insert: which bodies
// become which row (checked on the wire bytes the database received), which are
// refused with 400 and store nothing, the interim reply, senders that break off, and a
// value of many megabytes.

#include "tests/e2e/service_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace servicetest {
namespace {

using namespace std::literals;

using IngestTest = ServiceSuite<DatabaseBehaviour::stores>;

// The largest value a timestamp may hold. The stored case sends exactly this number, while
// 9223372036854775808, one more, is among the bodies answered with 400.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
// Expected once for each byte that belongs to no character and once for each lone surrogate
// escape. In the bytes E2 82 'z' C0 AF it appears four times, two before the z and two after it.
const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

// The reply the route gives: the status with its reason, a Date, an empty body with
// Content-Length 0 (none for HEAD) and no Content-Type.
void expectBareReply(const std::optional<e2e::Reply>& reply, int status, std::string_view reason, bool head = false) {
    // ASSERT leaves only this helper, so the lines below may dereference the reply, but the
    // calling test still goes on with its next statement.
    ASSERT_TRUE(reply.has_value()) << "no reply";
    EXPECT_EQ(reply->status, status) << reply->statusLine;
    // The blank before the number makes it match as a whole field: the line has to end in " 202
    // Accepted", whatever HTTP version stands in front.
    EXPECT_TRUE(reply->statusLine.ends_with(" " + std::to_string(status) + " " + std::string(reason)))
        << reply->statusLine;
    EXPECT_TRUE(reply->has("date"));
    EXPECT_FALSE(reply->has("content-type")) << reply->get("content-type");
    EXPECT_EQ(reply->body, "");
    if (head) {
        EXPECT_FALSE(reply->has("content-length")) << "a HEAD reply carries no length";
    } else {
        EXPECT_EQ(reply->get("content-length"), "0");
    }
}

// The last insert the database took is exactly `expected`, on the wire.
void expectLastInsert(const Database& db, std::size_t insertsBefore, const StoredRow& expected) {
    // Kept in a local variable for the whole check, because `seen` below refers into it.
    const std::vector<SeenInsert> inserts = db.Inserts();
    // Fails on a missing insert as well as on one sent twice, and stops here so that back() is
    // never called on an empty list.
    ASSERT_EQ(inserts.size(), insertsBefore + 1) << "one insert for the request";
    const SeenInsert& seen = inserts.back();
    EXPECT_EQ(seen.query, "INSERT INTO endpoints FORMAT Native");
    // The row packet travels between two empty data packets; the one after it is what ends the
    // data of an insert in the native protocol.
    EXPECT_EQ(seen.dataBeforeHeader, EmptyDataPacket());
    EXPECT_EQ(seen.dataAfterRow, EmptyDataPacket());
    ASSERT_TRUE(seen.row.has_value()) << seen.problem << ": " << Printable(seen.rowPacket);
    EXPECT_EQ(*seen.row, expected);
    // Equal fields do not prove equal bytes, so the expected row is packed again and compared
    // whole. EXPECT_TRUE with == keeps gtest from printing the raw bytes, which Printable shows
    // instead.
    EXPECT_TRUE(seen.rowPacket == RowPacket(expected))
        << "row packet " << Printable(seen.rowPacket) << "\nexpected   " << Printable(RowPacket(expected));
}

// Filled by position, so the order of the members matters: the chunked case has to spell out an
// empty extraHeaders to reach the last one.
struct StoredCase {
    std::string name;  // also the case's query in the target
    std::string body;
    // The values stand in the order timestamp, service, endpoint, status code, response time,
    // method. A member the body lacks is expected as zero or empty. A null leaves what was there:
    // a method of "GET" followed by a null method still gives GET.
    StoredRow expected;
    // Whole header lines, each closed by its own CRLF.
    std::string extraHeaders = "";
    bool chunked = false;
};

// nested(2) is "[[]]". The object around it adds one level, so 9999 here makes 10000 levels, which
// are accepted, and 10000 makes 10001, which are refused.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each case opens its own connection, but all share one service and one database. A case therefore
// counts the inserts before it sends and then looks at the one that was added.
TEST_F(IngestTest, EachWellFormedBodyIsStoredAsOneExactRowAndAnswered202) {
    // Keys match without regard to case, and C5 BF is the long s, U+017F, which folds to s, so
    // that key means service. Underscores do count: StatusCode and responsetime match nothing, and
    // the row keeps status 7 and response time 0. That key's literal is split after \xBF because
    // the e of "ervice" is a hex digit and would be drawn into the escape.
    const std::vector<StoredCase> cases = {
        {"all-six-members",
         R"({"timestamp":1700000000123,"service":"billing","endpoint":"/v1/invoices","status_code":201,"response_time":37,"method":"POST"})",
         {1700000000123, "billing", "/v1/invoices", 201, 37, "POST"}},
        {"members-in-any-order",
         R"({"method":"GET","response_time":5,"status_code":404,"endpoint":"/e","service":"s","timestamp":-7})",
         {-7, "s", "/e", 404, 5, "GET"}},
        {"empty-object", "{}", {}},
        {"null-literal", "null", {}},
        {"white-space-around", " \t\r\n{\"service\" : \"ws\" } \n", {0, "ws", "", 0, 0, ""}},
        {"int64-extremes",
         R"({"timestamp":9223372036854775807,"status_code":-9223372036854775808,"response_time":-0})",
         {int64Max, "", "", int64Min, 0, ""}},
        {"escapes-and-nul",
         R"({"service":"a\u0000b","endpoint":"\"\\\/\b\f\n\r\t","method":"\u00e9\ud834\udd1e"})",
         {0, "a\0b"s, "\"\\/\b\f\n\r\t", 0, 0, "\xC3\xA9\xF0\x9D\x84\x9E"}},
        {"raw-utf8-copied", "{\"service\":\"caf\xC3\xA9 \xE2\x82\xAC\"}",
         {0, "caf\xC3\xA9 \xE2\x82\xAC", "", 0, 0, ""}},
        {"bad-utf8-and-lone-surrogates",
         "{\"service\":\"x\xFFy\",\"endpoint\":\"\\ud800|\\udc00\",\"method\":\"\xE2\x82z\xC0\xAF\"}",
         {0, "x" + replacement + "y", replacement + "|" + replacement, 0, 0,
          replacement + replacement + "z" + replacement + replacement}},
        {"keys-fold-case",
         "{\"TIMESTAMP\":5,\"Status_Code\":7,\"\xC5\xBF"
         "ervice\":\"long-s\",\"StatusCode\":9,\"responsetime\":3}",
         {5, "long-s", "", 7, 0, ""}},
        {"unknown-members-skipped",
         R"({"extra":{"nested":[1,2.5e3,{"x":null}],"t":true},"service":"kept","other":"x"})",
         {0, "kept", "", 0, 0, ""}},
        {"nesting-at-the-limit", "{\"deep\":" + nested(9999) + ",\"service\":\"deep\"}", {0, "deep", "", 0, 0, ""}},
        {"null-members-keep-zero", R"({"service":null,"timestamp":null,"method":"M"})", {0, "", "", 0, 0, "M"}},
        {"later-duplicate-wins",
         R"({"service":"first","service":"second","method":"GET","method":null,"SERVICE":"third"})",
         {0, "third", "", 0, 0, "GET"}},
        {"two-objects-first-only", R"({"service":"first"}{"service":"second"})", {0, "first", "", 0, 0, ""}},
        {"object-then-garbage", "{\"service\":\"only\"} \x01\xFF not json at all", {0, "only", "", 0, 0, ""}},
        {"content-type-text", R"({"service":"ct-text"})", {0, "ct-text", "", 0, 0, ""},
         "Content-Type: text/plain\r\n"},
        {"content-type-form", R"({"service":"ct-form"})", {0, "ct-form", "", 0, 0, ""},
         "Content-Type: application/x-www-form-urlencoded\r\n"},
        {"content-encoding-gzip-on-plain-json", R"({"service":"ce-gzip"})", {0, "ce-gzip", "", 0, 0, ""},
         "Content-Encoding: gzip\r\n"},
        {"chunked-body", R"({"timestamp":42,"service":"chunked","method":"PUT"})", {42, "chunked", "", 0, 0, "PUT"},
         "", true},
    };

    for (const StoredCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be read before the request goes out, or the new insert could already be in the
        // count.
        const std::size_t before = Db().Inserts().size();
        e2e::Client client;
        ASSERT_TRUE(client.connected());
        // The case's name in the target tells its access line apart from those of the other cases.
        const std::string target = CaseTarget(c.name);
        ASSERT_TRUE(client.Send(Message("POST", target, c.extraHeaders, c.body, c.chunked)));
        // The reply is awaited before the database is asked, so the insert must have arrived by
        // then and the check needs no polling.
        expectBareReply(client.Read(), 202, "Accepted");
        expectLastInsert(Db(), before, c.expected);
        EXPECT_TRUE(HasAccessLine(Svc(), target, 202));
    }
}

// The method varies because a request without a body has to be refused alike for POST, GET and
// HEAD.
struct RefusedCase {
    std::string name;
    std::string method;
    std::optional<std::string> body;  // nullopt: no body at all
    std::string extraHeaders = "";
};

// Several bodies hold a valid service beside the faulty member, so a row stored in part would show
// up. The gzip bytes are given with their length of 40, since a string built from the bare literal
// would stop at the first NUL, after three bytes.
TEST_F(IngestTest, BodiesThatDoNotDecodeAreAnswered400AndStoreNothing) {
    // {"service":"zipped"} compressed: scanned as it is, its first byte is a control byte.
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x4e\x2d\x2a\xcb\x4c\x4e\x55"
        "\xb2\x52\xaa\xca\x2c\x28\x48\x4d\x51\xaa\x05\x00\x8b\x54\x9b\x4f\x14\x00\x00\x00",
        40);
    // The form of a value decides, not its meaning: 12.0 is refused for an integer although it is
    // whole, and so is 1700 in quotes. A byte order mark is refused although a valid object
    // follows it.
    const std::vector<RefusedCase> cases = {
        {"empty-body", "POST", ""},
        {"post-without-body", "POST", std::nullopt},
        {"get-without-body", "GET", std::nullopt},
        {"head-without-body", "HEAD", std::nullopt},
        {"white-space-only", "POST", " \r\n\t "},
        {"cut-off-object", "POST", R"({"service":"svc","timestamp":1)"},
        {"cut-off-string", "POST", R"({"service":"sv)"},
        {"top-level-array", "POST", R"([{"service":"x"}])"},
        {"top-level-string", "POST", R"("text")"},
        {"top-level-number", "POST", "12"},
        {"byte-order-mark", "POST", "\xEF\xBB\xBF{}"},
        {"raw-tab-in-string", "POST", "{\"service\":\"a\tb\"}"},
        {"digits-as-string-for-integer", "POST", R"({"timestamp":"1700","service":"s"})"},
        {"fraction-for-integer", "POST", R"({"service":"s","timestamp":12.0})"},
        {"beyond-int64", "POST", R"({"timestamp":9223372036854775808})"},
        {"number-for-string", "POST", R"({"service":5})"},
        {"nesting-past-the-limit", "POST", "{\"deep\":" + nested(10000) + "}"},
        {"gzip-bytes-with-content-encoding", "POST", gzipped, "Content-Encoding: gzip\r\n"},
        {"single-quotes", "POST", "{'service':'s'}"},
    };

    // Counts statements rather than inserts, so a refused body that led to some other query would
    // be noticed too.
    const std::size_t statementsBefore = Db().Statements();
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Client client;
        ASSERT_TRUE(client.connected());
        const std::string target = CaseTarget(c.name);
        std::optional<std::string_view> body;
        // A view into the case, which outlives the send. It stays nullopt for a case without a
        // body, which is not the same as an empty one.
        if (c.body) body = *c.body;
        ASSERT_TRUE(client.Send(Message(c.method, target, c.extraHeaders, body)));
        const bool head = c.method == "HEAD";
        expectBareReply(client.Read(head), 400, "Bad Request", head);
        EXPECT_TRUE(HasAccessLine(Svc(), target, 400));
    }
    EXPECT_EQ(Db().Statements(), statementsBefore) << "a refused body reached the database";
}

TEST_F(IngestTest, ExpectContinueGetsTheInterimReplyBeforeTheBodyIsSent) {
    const std::string body = R"({"service":"expect","status_code":100})";
    const std::string target = CaseTarget("expect-continue");
    const std::size_t before = Db().Inserts().size();
    e2e::Client client;
    ASSERT_TRUE(client.connected());
    // Only the head goes out here; the body waits until the interim reply has been read.
    ASSERT_TRUE(client.Send(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                                        "Content-Length: {}\r\n\r\n",
                                        target, body.size())));
    // If the service waited for the body in silence, both sides would wait for each other; the
    // limit of ten seconds turns that into a failure.
    const std::optional<e2e::Reply> interim = client.Read(false, 10s);
    ASSERT_TRUE(interim.has_value()) << "no interim reply while the body is held back";
    EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(client.Send(body));
    // The interim reply does not end the exchange: the final one follows on the same connection
    // once the body is there.
    expectBareReply(client.Read(), 202, "Accepted");
    expectLastInsert(Db(), before, {0, "expect", "", 100, 0, ""});
    EXPECT_TRUE(HasAccessLine(Svc(), target, 202));
}

TEST_F(IngestTest, ASenderBreakingOffInsideTheValueStoresNothing) {
    const std::size_t statementsBefore = Db().Statements();
    {
        SCOPED_TRACE("half-closed inside a string: the 400 still reaches it");
        const std::string target = CaseTarget("cut-inside-half-closed");
        e2e::Client conn(servicePort);
        ASSERT_TRUE(conn.connected());
        // fmt turns {{ into one brace, so 31 of the announced 200 bytes are sent and the
        // endpoint's string is left open.
        ASSERT_TRUE(conn.Send(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 200\r\n\r\n"
                                          R"({{"service":"cut","endpoint":"/x)",
                                          target)));
        // Closes the sending direction alone. The service sees the end of the input, while the
        // reply can still be read.
        conn.ShutdownWrite();
        EXPECT_EQ(FirstStatus(conn.ReadUntilClosed()), 400);
        EXPECT_TRUE(HasAccessLine(Svc(), target, 400));
    }
    {
        SCOPED_TRACE("gone between two members");
        const std::string target = CaseTarget("cut-inside-gone");
        e2e::Client conn(servicePort);
        ASSERT_TRUE(conn.connected());
        ASSERT_TRUE(conn.Send(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 200\r\n\r\n"
                                          R"({{"service":"gone",)",
                                          target)));
        // Nobody is left to read a reply, so the access line has to show that the request ended
        // with 400.
        conn.Close();
        EXPECT_TRUE(HasAccessLine(Svc(), target, 400));
    }
    // Compared after both access lines have been seen, when the service is done with both
    // requests.
    EXPECT_EQ(Db().Statements(), statementsBefore);
}

TEST_F(IngestTest, ASenderBreakingOffAfterTheValuesLastByteHasItsRowStored) {
    const std::string target = CaseTarget("gone-after-value");
    const std::size_t before = Db().Inserts().size();
    e2e::Client conn(servicePort);
    ASSERT_TRUE(conn.connected());
    // The object closes after 42 of the 500 announced bytes. One whole value is enough for a row,
    // so the missing 458 bytes do not stop the insert.
    ASSERT_TRUE(conn.Send(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 500\r\n\r\n"
                                      R"({{"service":"gone-after","response_time":9}})",
                                      target)));
    conn.Close();
    // The line is written once the insert has ended, whether or not anyone hears the 202.
    ASSERT_TRUE(HasAccessLine(Svc(), target, 202));
    expectLastInsert(Db(), before, {0, "gone-after", "", 0, 9, ""});
}

TEST_F(IngestTest, AValueOfManyMegabytesOverManyReadsIsStoredExactly) {
    // Characters of one to four bytes, so that reads end inside a character again and again.
    const std::string unit = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
    // The unit is ten bytes long, so the loop ends at 12582920 bytes, eight more than the 12 MiB
    // reserved.
    std::string big;
    big.reserve(12u << 20);
    while (big.size() < (12u << 20)) big += unit;
    const std::string body = R"({"timestamp":1,"service":")" + big + R"(","method":"BULK"})";
    const std::string target = CaseTarget("many-megabytes");
    const std::size_t before = Db().Inserts().size();

    e2e::Client conn(servicePort);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n", target,
                                      body.size())));
    // In slices, so the service meets the value over many reads.
    constexpr std::size_t slice = 64 * 1024;
    // 65536 is no multiple of the ten-byte unit, so the slices end at changing places in it, some
    // of them inside a character. The last slice is short: substr stops at the end of the body.
    for (std::size_t at = 0; at < body.size(); at += slice) {
        ASSERT_TRUE(conn.Send(std::string_view(body).substr(at, slice)));
    }
    conn.ShutdownWrite();
    EXPECT_EQ(FirstStatus(conn.ReadUntilClosed(120s)), 202);
    ASSERT_TRUE(HasAccessLine(Svc(), target, 202));

    // The fields are checked one by one instead of through expectLastInsert, whose messages would
    // print the whole row of some 12 MB.
    const std::vector<SeenInsert> inserts = Db().Inserts();
    ASSERT_EQ(inserts.size(), before + 1);
    const SeenInsert& seen = inserts.back();
    ASSERT_TRUE(seen.row.has_value()) << seen.problem;
    EXPECT_EQ(seen.row->timestamp, 1);
    EXPECT_EQ(seen.row->method, "BULK");
    EXPECT_EQ(seen.row->service.size(), big.size());
    EXPECT_TRUE(seen.row->service == big) << "the long value came through changed";
    EXPECT_TRUE(seen.rowPacket == RowPacket({1, big, "", 0, 0, "BULK"}));
}

TEST_F(IngestTest, StartUpLogsInAsDefaultToQuorvaneAndWritesOnlyLogLines) {
    const std::vector<testsupport::ClientHello> hellos = Db().Hellos();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(hellos.empty());
    for (const testsupport::ClientHello& hello : hellos) {
        EXPECT_EQ(hello.database, "quorvane");
        EXPECT_EQ(hello.user, "default");
        EXPECT_EQ(hello.password, "");
    }
    EXPECT_GE(Db().Pings(), 1u) << "the start-up ping";
    EXPECT_EQ(Svc().Stdout(), "") << "nothing on standard output when the database answers";
    const std::vector<std::string> lines = Lines(Svc().Stderr());
    ASSERT_FALSE(lines.empty());
    std::string message;
    EXPECT_TRUE(IsLogLine(lines.front(), &message)) << Printable(lines.front());
    EXPECT_EQ(message, "Server started");
    // Goes over every line, not just the first, so stray output mixed into standard error fails
    // here.
    for (const std::string& line : lines) EXPECT_TRUE(IsLogLine(line)) << Printable(line);
}

}  // namespace
}  // namespace servicetest
