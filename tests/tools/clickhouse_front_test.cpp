// The front against the real server: what the project's own client sees through it,
// and the packets of each exchange at the revisions that change them.

#include "tests/tools/front_fixture.h"

#include "platform/clickhouse/insert.h"
#include "platform/clickhouse/insert_packets.h"
#include "platform/clickhouse/protocol.h"
#include "platform/clickhouse/server/server_packets.h"
#include "tests/support/client_helpers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

namespace fronttest {
namespace {

namespace ch = clickhouse;
using testsupport::PingNow;
using testsupport::RunOnClient;

// The project client's view of an insert of one row.
struct InsertOutcome {
    ch::Result<void> result;
    std::vector<std::string> header;  // "name Type" per header column
};

// Runs one whole insert and keeps both its result and the header seen on the way. The header is
// recorded before anything is appended, so it survives a failing Append or Send; it stays empty
// when PrepareInsert fails.
InsertOutcome insertRow(const std::shared_ptr<ch::Client>& client, const std::string& statement,
                        std::vector<ch::Value> row) {
    InsertOutcome outcome;
    outcome.result = RunOnClient(client, [&](std::shared_ptr<ch::Client> c) -> ch::awaitable<ch::Result<void>> {
        ch::Result<ch::InsertBatch> batch = co_await ch::PrepareInsert(*c, statement);
        if (!batch) co_return batch.error();
        for (const auto& column : batch->Columns()) outcome.header.push_back(column.name + " " + column.typeName);
        // An empty row skips Append, so a caller can try a statement alone without values that
        // match its columns.
        if (!row.empty()) {
            if (ch::Result<void> appended = batch->Append(row); !appended) co_return appended.error();
        }
        co_return co_await batch->Send();
    });
    return outcome;
}

// Reads back what one test stored, found by its unique marker. ORDER BY fixes the row order, so
// the TSV text can be compared as a whole: tabs between the six values, a newline after each row.
std::string rowsWithService(const RealServer& server, const std::string& marker) {
    return QueryRealServer(server, fmt::format("SELECT timestamp, service, endpoint, status_code, response_time, method "
                                               "FROM quorvane.endpoints WHERE service = '{}' ORDER BY timestamp FORMAT TSV",
                                               marker));
}

// Turns a result into one string so that two outcomes can be compared with EXPECT_EQ. Code, name,
// message and stack trace all go in, so equal strings mean the same exception in all four parts,
// and a local error can't pass for a server exception.
std::string describe(const ch::Result<void>& result) {
    if (result) return "ok";
    // error() hands out a copy: keep it while the exception inside is looked at.
    const ch::Error error = result.error();
    if (const ch::ServerException* e = error.Exception()) {
        return fmt::format("exception {} {}: {} | {}", e->code, e->name, e->message, e->stackTrace);
    }
    return "local error: " + error.Message();
}

// The table's columns in table order, in the "name Type" form that insertRow and the packet test
// build from a received header.
const std::vector<std::string> endpointsHeader = {"timestamp Int64",   "service String",     "endpoint String",
                                                  "status_code Int64", "response_time Int64", "method String"};

// Gives each test a front of its own before the real server. Tests compare a client going through
// the front with one connected directly, or read the table on the real server to see what was
// stored.
class FrontTest : public RealServerTest {
protected:
    void SetUp() override {
        RealServerTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here before `server` is used to start a front.
        if (HasFatalFailure()) return;
        front = std::make_unique<InProcessFront>(FrontOptions(server));
        ASSERT_NE(front->Port(), 0);
    }
    void TearDown() override { front.reset(); }

    std::shared_ptr<ch::Client> clientOfFront(std::string user = "default", std::string password = "") {
        return OpenClient(server, ClientSettings(server, front->Address(), std::move(user), std::move(password)));
    }
    // The reference side of a comparison: the same kind of client and the same defaults, but
    // connected to the real server's secure port with no front between.
    std::shared_ptr<ch::Client> clientOfRealServer(std::string user = "default", std::string password = "") {
        return OpenClient(server, ClientSettings(server, "localhost:" + server.securePort, std::move(user),
                                                 std::move(password)));
    }

    std::unique_ptr<InProcessFront> front;
};

// --- the project's client through the front ---------------------------------------------

// Every login answers as the real server answers it directly: accepted, or refused with
// the very same exception.
TEST_F(FrontTest, LoginIsAnsweredAsTheRealServerAnswersIt) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::string database;
        // The expected outcome, kept apart from the comparison between the two paths. Without it,
        // a case in which both paths failed alike would pass even if the login should have worked.
        bool accepted;
    };
    const Case cases[] = {
        {"default user, empty password", "default", "", server.database, true},
        {"user with its password", server.lockedUser, server.lockedPassword, server.database, true},
        {"wrong password", server.lockedUser, "not-the-password", server.database, false},
        {"unknown user", "no_such_front_user", "", server.database, false},
        {"unknown database", "default", "", "no_such_front_database", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ch::Settings viaFront = ClientSettings(server, front->Address(), c.user, c.password);
        // The database is set on both settings objects, so the two logins differ in address only.
        viaFront.database = c.database;
        ch::Settings direct = ClientSettings(server, "localhost:" + server.securePort, c.user, c.password);
        direct.database = c.database;
        const ch::Result<void> throughFront = PingNow(OpenClient(server, viaFront));
        const ch::Result<void> fromServer = PingNow(OpenClient(server, direct));
        EXPECT_EQ(throughFront.has_value(), c.accepted) << describe(throughFront);
        EXPECT_EQ(describe(throughFront), describe(fromServer));
        if (!c.accepted) {
            // A refusal must be an exception sent by a server; a failed connection would also make
            // has_value() false.
            EXPECT_TRUE(throughFront.error().IsServerException()) << describe(throughFront);
        }
    }
}

// The hello names the real server's time zone and display name, at the front's own
// revision, which the client then speaks although the real server is older.
TEST_F(FrontTest, HelloCarriesTheRealServersZoneAtTheFrontsRevision) {
    auto viaFront = clientOfFront();
    auto direct = clientOfRealServer();
    struct Seen {
        ch::ServerInfo info;
        std::uint64_t revision = 0;
    };
    // Takes a connection from the client and copies what its handshake recorded. The copies are
    // made before Release, because the connection goes back to the client there and must not be
    // read afterwards.
    auto hello = [](const std::shared_ptr<ch::Client>& client) {
        Seen seen;
        const ch::Result<void> r = RunOnClient(client, [&](std::shared_ptr<ch::Client> c) -> ch::awaitable<ch::Result<void>> {
            ch::Result<ch::Lease> lease = co_await c->Acquire();
            if (!lease) co_return lease.error();
            seen.info = lease->Connection().Server();
            seen.revision = lease->Connection().Revision();
            lease->Release(true);
            co_return ch::Result<void>{};
        });
        EXPECT_TRUE(r) << describe(r);
        return seen;
    };
    // This local hides the fixture's `front` member for the rest of the test, so anything that
    // needs the real front, such as clientOfFront, has to come earlier.
    const Seen front = hello(viaFront);
    const Seen real = hello(direct);
    EXPECT_EQ(front.revision, ch::clientRevision);
    // Shows that the comparison means something: were the real server at the client's revision, a
    // front that merely passed the revision on would satisfy the other checks too.
    EXPECT_LT(real.revision, ch::clientRevision);
    EXPECT_EQ(front.info.revision, ch::clientRevision);
    EXPECT_EQ(front.info.timeZone, real.info.timeZone);
    // Two empty zones would be equal as well, so the zone must also hold a value.
    EXPECT_FALSE(front.info.timeZone.empty());
    EXPECT_EQ(front.info.displayName, real.info.displayName);
    EXPECT_EQ(front.info.name, real.info.name);
    EXPECT_EQ(front.info.versionMajor, real.info.versionMajor);
}

// Alternates pings and inserts through one client. An insert that left unread bytes on the
// connection would spoil the ping after it, so each round checks that the exchange before it was
// consumed to its end.
TEST_F(FrontTest, PingIsAnsweredWithPongOnTheSameConnectionAsInserts) {
    auto client = clientOfFront();
    ASSERT_TRUE(PingNow(client));
    const std::string marker = UniqueMarker("reuse");
    for (std::int64_t i = 1; i <= 3; ++i) {
        const InsertOutcome outcome = insertRow(client, "INSERT INTO endpoints", {i, marker, "/", i, i, "GET"});
        ASSERT_TRUE(outcome.result) << describe(outcome.result);
        ASSERT_TRUE(PingNow(client));
    }
    // One connection to the front served the pings and the inserts in turn.
    EXPECT_EQ(client->Stats().opened, 1u);
    EXPECT_EQ(front->Server().Sessions(), 1u);
    // Three rows in timestamp order; for i = 2 the line holds 2, the marker, "/", 2, 2 and GET.
    EXPECT_EQ(rowsWithService(server, marker),
              fmt::format("1\t{0}\t/\t1\t1\tGET\n2\t{0}\t/\t2\t2\tGET\n3\t{0}\t/\t3\t3\tGET\n", marker));
}

// The statement of the service itself: the real server alone would give an empty
// header here; through the front the six columns come, and the row is stored as sent.
TEST_F(FrontTest, InsertWithoutColumnListGetsTheTableHeaderAndStoresTheRow) {
    auto client = clientOfFront();
    const std::string marker = UniqueMarker("plain");
    // The two ends of the Int64 range, -9223372036854775808 and 9223372036854775807, would reveal
    // a narrowed or unsigned conversion on the way.
    const std::int64_t low = std::numeric_limits<std::int64_t>::min();
    const std::int64_t high = std::numeric_limits<std::int64_t>::max();
    // The path holds two-byte UTF-8 characters, to show that bytes above 0x7f pass unchanged. The
    // escape \xa9 ends before the t, which is no hex digit. The empty method is why the expected
    // line ends in a tab and a newline.
    const InsertOutcome outcome =
        insertRow(client, "INSERT INTO endpoints", {low, marker, "/api/\xc3\xa9t\xc3\xa9", high, 0, ""});
    ASSERT_TRUE(outcome.result) << describe(outcome.result);
    EXPECT_EQ(outcome.header, endpointsHeader);
    EXPECT_EQ(rowsWithService(server, marker), fmt::format("{}\t{}\t/api/\xc3\xa9t\xc3\xa9\t{}\t0\t\n", low, marker, high));
}

// The statement lists service before timestamp, the reverse of the table, so a header in table
// order would fail. The row's values follow the statement's order, because they are matched to the
// header by position.
TEST_F(FrontTest, InsertWithColumnListGetsThoseColumnsInItsOrder) {
    auto client = clientOfFront();
    const std::string marker = UniqueMarker("list");
    const InsertOutcome outcome =
        insertRow(client, "INSERT INTO quorvane.endpoints (service, timestamp)", {std::string_view(marker), std::int64_t{42}});
    ASSERT_TRUE(outcome.result) << describe(outcome.result);
    EXPECT_EQ(outcome.header, (std::vector<std::string>{"service String", "timestamp Int64"}));
    // The four columns left out take their type defaults: an empty endpoint, 0, 0 and an empty
    // method, hence the two tabs in a row after the marker.
    EXPECT_EQ(rowsWithService(server, marker), fmt::format("42\t{}\t\t0\t0\t\n", marker));
}

// The real server's exception for an unknown table comes through as it words it, and
// the connection serves the next insert.
TEST_F(FrontTest, UnknownTableBringsTheRealServersException) {
    auto client = clientOfFront();
    const InsertOutcome throughFront = insertRow(client, "INSERT INTO no_such_front_table", {});
    // The same statement sent directly supplies the expected text, so the test does not depend on
    // how the server words its message.
    const InsertOutcome direct = insertRow(clientOfRealServer(), "INSERT INTO no_such_front_table", {});
    ASSERT_FALSE(throughFront.result);
    ASSERT_TRUE(throughFront.result.error().IsServerException()) << describe(throughFront.result);
    EXPECT_EQ(describe(throughFront.result), describe(direct.result));

    const std::string marker = UniqueMarker("after-unknown");
    const InsertOutcome next = insertRow(client, "INSERT INTO endpoints", {std::int64_t{1}, marker, "/", 2, 3, "GET"});
    EXPECT_TRUE(next.result) << describe(next.result);
    EXPECT_EQ(rowsWithService(server, marker), fmt::format("1\t{}\t/\t2\t3\tGET\n", marker));
}

// --- packets, at the revisions that change them -----------------------------------------

// What a current server sends around an insert, gated on the client's revision: the
// table's columns from 54410, the custom-serialisation byte from 54454, profile events
// from 54456.
TEST_F(FrontTest, InsertExchangeFollowsTheClientsRevision) {
    struct Case {
        const char* name;
        std::uint64_t revision;
        bool profileEvents;
    };
    // The revisions sit around the gates. 54460 and 54456 are at or above all three, 54455 is one
    // below the profile events gate but past the serialisation byte, and 54412 is past the table
    // columns only.
    const Case cases[] = {
        {"current client", 54460, true},
        {"profile events in insert", 54456, true},
        {"custom serialisation byte, no profile events", 54455, false},
        {"the real server's own revision", 54412, false},
    };
    const std::string expectedDescription =
        "columns format version: 1\n6 columns:\n`timestamp` Int64\n`service` String\n`endpoint` String\n"
        "`status_code` Int64\n`response_time` Int64\n`method` String\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = UniqueMarker("raw");
        // A new connection for each case, because the revision is announced once, in the Hello.
        RawClient raw(server, front->Port());
        ch::Result<RawClient::HelloAnswer> hello = raw.Hello(c.revision);
        ASSERT_TRUE(hello) << hello.error().Message();
        ASSERT_EQ(hello->code, ch::server_packet::hello);
        // The front names its own revision whatever the client announced; the packets that follow
        // still go by the client's.
        EXPECT_EQ(hello->info.revision, ch::clientRevision);

        // The empty Data packet after the query marks the end of external tables. The server waits
        // for it before it answers, so both are written together.
        ASSERT_TRUE(raw.Write(QueryPacket(c.revision, "INSERT INTO endpoints FORMAT Native") + EmptyDataPacket()));
        // Packets are read strictly in the order they are sent: the column description first, then
        // a Data packet with zero rows whose only content is the header.
        ch::Result<RawClient::Packet> columns = raw.Read(c.revision);
        ASSERT_TRUE(columns) << columns.error().Message();
        ASSERT_EQ(columns->code, ch::server_packet::tableColumns);
        EXPECT_EQ(columns->description, expectedDescription);
        ch::Result<RawClient::Packet> header = raw.Read(c.revision);
        ASSERT_TRUE(header) << header.error().Message();
        ASSERT_EQ(header->code, ch::server_packet::data);
        EXPECT_EQ(header->rows, 0u);
        std::vector<std::string> names;
        for (const auto& column : header->header) names.push_back(column.name + " " + column.typeName);
        EXPECT_EQ(names, endpointsHeader);

        // One block with the row, then an empty block that ends the insert; without the second the
        // server would go on waiting for data.
        ASSERT_TRUE(raw.Write(EndpointRowPacket(c.revision, 5, marker) + EmptyDataPacket()));
        std::vector<std::uint64_t> codes;
        // Collects packet codes up to and including the first packet that is not profile events.
        // An exception would end the loop as well and then show up in the comparison of codes.
        for (;;) {
            ch::Result<RawClient::Packet> packet = raw.Read(c.revision);
            ASSERT_TRUE(packet) << packet.error().Message();
            codes.push_back(packet->code);
            if (packet->code == ch::server_packet::profileEvents) {
                EXPECT_EQ(packet->header.size(), 6u);
            }
            if (packet->code != ch::server_packet::profileEvents) break;
        }
        // With profile events the list is two such packets and then the end of the stream; without
        // them it is the end of the stream alone, as at revision 54455.
        const std::vector<std::uint64_t> expected =
            c.profileEvents ? std::vector<std::uint64_t>{ch::server_packet::profileEvents, ch::server_packet::profileEvents,
                                                         ch::server_packet::endOfStream}
                            : std::vector<std::uint64_t>{ch::server_packet::endOfStream};
        EXPECT_EQ(codes, expected);
        // Only the timestamp 5 and the marker are chosen here; "/raw", 201, 7 and PUT come from
        // EndpointRowPacket.
        EXPECT_EQ(rowsWithService(server, marker), fmt::format("5\t{}\t/raw\t201\t7\tPUT\n", marker));
    }
}

// Data the real server refuses brings its exception, not one of the front's own, and
// the connection goes on.
TEST_F(FrontTest, RefusedDataBringsTheRealServersExceptionAndTheConnectionGoesOn) {
    RawClient raw(server, front->Port());
    ASSERT_TRUE(raw.Hello(ch::clientRevision));
    ASSERT_TRUE(raw.Write(QueryPacket(ch::clientRevision, "INSERT INTO endpoints FORMAT Native") + EmptyDataPacket()));
    // The description and the header are taken off the stream first, so that the next packet read
    // belongs to the data sent below.
    ASSERT_EQ(raw.Read(ch::clientRevision)->code, ch::server_packet::tableColumns);
    ASSERT_EQ(raw.Read(ch::clientRevision)->code, ch::server_packet::data);

    // A String column where the table has Int64.
    std::string packet;
    // Lays out the block by hand so that its type can contradict the table: one column and one
    // row, then the column's name, its type, the serialisation byte and the value.
    ch::WireWriter writer(packet);
    ch::WriteDataPacketStart(writer);
    ch::columns::WriteBlockStart(writer, 1, 1);
    writer.String("timestamp");
    writer.String("String");
    // The custom-serialisation byte, present because this connection speaks a revision above
    // 54454; zero means the default serialisation. Without it the first byte of the value would be
    // read in its place.
    writer.Byte(0);
    writer.String("not a number");
    ASSERT_TRUE(raw.Write(packet + EmptyDataPacket()));
    ch::Result<RawClient::Packet> answer = raw.Read(ch::clientRevision);
    while (answer && answer->code == ch::server_packet::profileEvents) answer = raw.Read(ch::clientRevision);
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_EQ(answer->code, ch::server_packet::exception);
    // These codes are the ones the front uses for refusals of its own, so a different code points
    // to the real server as the source.
    EXPECT_NE(answer->exception.code, ch::server_error::notImplemented);
    EXPECT_NE(answer->exception.code, ch::server_error::unexpectedPacketFromClient);
    EXPECT_NE(answer->exception.code, ch::server_error::networkError);
    EXPECT_FALSE(answer->exception.stackTrace.empty()) << "an exception of the real server carries its stack trace";

    // A ping is its packet code and nothing more. A pong in reply shows that the front read the
    // refused data to its end and is back at a packet boundary.
    ASSERT_TRUE(raw.Write(std::string(1, static_cast<char>(ch::client_packet::ping))));
    ch::Result<RawClient::Packet> pong = raw.Read(ch::clientRevision);
    ASSERT_TRUE(pong) << pong.error().Message();
    EXPECT_EQ(pong->code, ch::server_packet::pong);
}

// Whatever the front does not serve is answered with an Exception, never dropped; the
// connection goes on where the stream can still be followed.
TEST_F(FrontTest, WhatTheFrontDoesNotServeGetsAnException) {
    const std::uint64_t rev = ch::clientRevision;
    std::string withSetting;
    {
        // A query with one setting: the packet as WriteQuery lays it out, with the
        // settings list holding max_threads=1 before its terminator.
        ch::WireWriter writer(withSetting);
        writer.VarUInt(ch::client_packet::query);
        writer.String({});
        ch::WriteClientInfo(writer, rev, ch::ClientInfo{"127.0.0.1:1", "tester", "test-host", "front-test"});
        // A setting is written as its name, a flags number and its value as text; the list goes on
        // until an empty name.
        writer.String("max_threads");
        writer.VarUInt(0);
        writer.String("1");
        writer.String({});
        writer.String({});  // inter-server secret
        writer.VarUInt(ch::stageComplete);
        writer.VarUInt(ch::compressionOff);
        writer.String("INSERT INTO endpoints FORMAT Native");
        writer.String({});  // parameters
        withSetting += EmptyDataPacket();
    }
    std::string externalTable;
    {
        // A Data packet with a table name is how an external table travels. This one carries "ext"
        // with a single UInt8 column x and one row holding 7, and it must come before the empty
        // Data packet that closes the list.
        ch::WireWriter writer(externalTable);
        writer.VarUInt(ch::client_packet::data);
        writer.String("ext");
        ch::columns::WriteBlockStart(writer, 1, 1);
        writer.String("x");
        writer.String("UInt8");
        writer.Byte(0);
        writer.Byte(7);
    }
    struct Case {
        const char* name;
        std::string bytes;
        std::int32_t code;
        // True for the four refused queries, whose packets can be read to their end. False for the
        // four packets that are out of place or unknown, after which the front closes the
        // connection.
        bool goesOn;
    };
    const Case cases[] = {
        {"a SELECT", QueryPacket(rev, "SELECT 1") + EmptyDataPacket(), ch::server_error::notImplemented, true},
        {"an insert with inline values", QueryPacket(rev, "INSERT INTO endpoints VALUES (1, 'a', 'b', 2, 3, 'c')") +
                                             EmptyDataPacket(),
         ch::server_error::notImplemented, true},
        {"a query with settings", withSetting, ch::server_error::notImplemented, true},
        {"a query with an external table", QueryPacket(rev, "SELECT 1") + externalTable + EmptyDataPacket(),
         ch::server_error::notImplemented, true},
        {"Data outside a query", EmptyDataPacket(), ch::server_error::unexpectedPacketFromClient, false},
        {"Cancel outside a query", std::string(1, static_cast<char>(ch::client_packet::cancel)),
         ch::server_error::unexpectedPacketFromClient, false},
        {"a second Hello", std::string(1, static_cast<char>(ch::client_packet::hello)),
         ch::server_error::unexpectedPacketFromClient, false},
        {"an unknown packet code", std::string(1, '\x63'), ch::server_error::unexpectedPacketFromClient, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own connection, since half of them end with it closed.
        RawClient raw(server, front->Port());
        ASSERT_TRUE(raw.Hello(rev));
        ASSERT_TRUE(raw.Write(c.bytes));
        ch::Result<RawClient::Packet> answer = raw.Read(rev);
        ASSERT_TRUE(answer) << answer.error().Message();
        ASSERT_EQ(answer->code, ch::server_packet::exception);
        EXPECT_EQ(answer->exception.code, c.code) << answer->exception.message;
        EXPECT_EQ(answer->exception.name, "DB::Exception");
        // The pong proves that the rest of the request was consumed. Had the external table's
        // bytes been left unread, for example, they would be taken for the next packet and the
        // answer would not be a pong.
        if (c.goesOn) {
            ASSERT_TRUE(raw.Write(std::string(1, static_cast<char>(ch::client_packet::ping))));
            ch::Result<RawClient::Packet> pong = raw.Read(rev);
            ASSERT_TRUE(pong) << pong.error().Message();
            EXPECT_EQ(pong->code, ch::server_packet::pong);
        } else {
            EXPECT_TRUE(raw.ClosedByServer());
        }
    }
}

// Ping is valid after a login, so the refusal here comes from its position alone. Connect opens
// the connection without sending a Hello.
TEST_F(FrontTest, FirstPacketOtherThanHelloGetsAnExceptionAndTheEnd) {
    RawClient raw(server, front->Port());
    ASSERT_TRUE(raw.Connect());
    ASSERT_TRUE(raw.Write(std::string(1, static_cast<char>(ch::client_packet::ping))));
    ch::Result<RawClient::Packet> answer = raw.Read(ch::clientRevision);
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_EQ(answer->code, ch::server_packet::exception);
    EXPECT_EQ(answer->exception.code, ch::server_error::unexpectedPacketFromClient);
    EXPECT_TRUE(raw.ClosedByServer());
}

TEST_F(FrontTest, RefusedLoginEndsTheConnectionAfterTheException) {
    RawClient raw(server, front->Port());
    ch::Result<RawClient::HelloAnswer> refused = raw.Hello(ch::clientRevision, server.lockedUser, "wrong");
    // A true result means only that an answer was read. The refusal itself is in the packet code,
    // which is checked next.
    ASSERT_TRUE(refused) << refused.error().Message();
    ASSERT_EQ(refused->code, ch::server_packet::exception);
    EXPECT_EQ(refused->exception.name, "DB::Exception");
    EXPECT_TRUE(raw.ClosedByServer());
}

// --- the program itself -----------------------------------------------------------------

// The executable with its flags: it reports the port it was given by the system, serves
// a client, and exits 0 on SIGTERM.
TEST_F(FrontTest, ProgramListensWhereToldAndStopsOnTerm) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Both argument strings are built before fork, so the child does nothing but make system calls
    // until it is replaced by the program.
    const std::string dir = "--dir=" + server.dir;
    const std::string upstream = "--upstream=127.0.0.1:" + server.plainPort;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(CLICKHOUSE_FRONT_BINARY, CLICKHOUSE_FRONT_BINARY, "--listen", "127.0.0.1:0", dir.c_str(),
                upstream.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its copy of the write end by now. If the child dies without printing,
    // fgets then meets end of file and the test fails; with that copy open it would wait forever.
    FILE* lines = ::fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr) << "the program printed no address";
    unsigned port = 0;
    // The program is told port 0, so the system picks a free one and this line is the only way to
    // learn it. sscanf returns the number of values converted, hence 1.
    ASSERT_EQ(std::sscanf(line, "listening on 127.0.0.1:%u", &port), 1) << line;

    auto client = OpenClient(server, ClientSettings(server, fmt::format("127.0.0.1:{}", port)));
    const ch::Result<void> pinged = PingNow(client);
    EXPECT_TRUE(pinged) << describe(pinged);
    // The client is let go first, so the signal reaches a program that this test no longer uses.
    client.reset();

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The read end stays open until the program has exited; closing it earlier could kill the
    // program with SIGPIPE if it printed while stopping.
    std::fclose(lines);
    // WIFEXITED separates a normal exit from death by signal. A program that did not handle
    // SIGTERM would be killed by it and fail here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace fronttest
