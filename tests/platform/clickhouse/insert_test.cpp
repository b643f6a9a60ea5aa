// The insert exchange against the scripted server: the bytes of the Query and Data
// packets at each revision, the packets dropped while waiting, and every failure with
// what becomes of the connection.

#include "platform/clickhouse/insert.h"
#include "platform/clickhouse/insert_packets.h"
#include "platform/clickhouse/packets.h"
#include "tests/platform/clickhouse/insert_helpers.h"
#include "tests/platform/clickhouse/scripted_settings.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/test_pki.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>

namespace clickhouse {
namespace {

using namespace std::chrono_literals;
using namespace std::literals;
using inserttest::ContractColumns;
using inserttest::HeaderColumn;
using inserttest::HeaderPacket;
using inserttest::NamedBlockPacket;
using inserttest::Recorder;
using inserttest::RunInsert;
using inserttest::Stage;
using testsupport::Bytes;
using testsupport::Hex;
using testsupport::ScriptedServer;
using testsupport::ServerSide;

// Gives the string as the wire carries it, length first: "svc" becomes 03 73 76 63.
std::string Str(std::string_view s) {
    std::string out;
    WireWriter(out).String(s);
    return out;
}

// Expected bytes written as hex with {A} (initial address), {U} (USER), {H} (host
// name), {N} (client name) and {T} (query text) standing for strings.
std::string Expand(std::string_view pattern, const std::string& address, const std::string& text) {
    // An unset USER is expected on the wire as an empty string, not as a missing field.
    const char* user = std::getenv("USER");
    // The zeroed array and the size less one keep the name terminated even when gethostname cuts
    // it short.
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    std::string out;
    std::size_t pos = 0;
    // Each turn copies the hex up to the next brace and then the string the brace stands for: with
    // the text "ab", "00 {T} 00" gives 00 02 61 62 00. The hex pieces are converted separately, so
    // a placeholder must not split a pair of digits.
    while (pos < pattern.size()) {
        const std::size_t open = pattern.find('{', pos);
        // When no brace is left, open is npos and the oversized count makes substr take the whole
        // remainder, so the tail is added before the break.
        out += Bytes(pattern.substr(pos, open - pos));
        if (open == std::string_view::npos) break;
        switch (pattern[open + 1]) {
            case 'A': out += Str(address); break;
            case 'U': out += Str(user != nullptr ? user : ""); break;
            case 'H': out += Str(host); break;
            case 'N': out += Str(ClientName()); break;
            case 'T': out += Str(text); break;
        }
        // A placeholder is exactly three characters, brace, letter, brace; a longer name would
        // leave its rest to be parsed as hex.
        pos = open + 3;
    }
    return out;
}

// Expected twice in each successful exchange: once right after the query and once after the row's
// block to mark the end of the data. It ends in 00 00, zero columns and zero rows, where
// SampleBlock has 06 01.
const std::string emptyData = "02 00 01 00 02 ff ff ff ff 00 00 00";

Settings testSettings(const std::string& address) {
    Settings s = chtest::ScriptedSettings(address);
    // Ten seconds leaves a loaded machine room to finish; the failure test replaces it with a
    // short limit of its own.
    s.insertTimeout = 10s;
    return s;
}

// The certificate file belongs to the fixture, so it is in place before a test body starts and
// outlasts the servers and clients, which are locals of the body.
class InsertTest : public ::testing::Test {
protected:
    testsupport::ScopedCertFile trust_{testsupport::TestCa::Trusted().CaFile()};
};

// SampleBlock spells these values out by hand, so the two change together: 1700000000 is
// 0x6553F100, written low byte first as 00 f1 53 65 and four zero bytes; 200 is c8 and 15 is 0f.
// The order is that of ContractColumns().
const std::vector<Value> sampleRow = {std::int64_t{1700000000}, "svc"sv, "/api"sv, std::int64_t{200},
                                      std::int64_t{15},         "GET"sv};

// The one-row block of sampleRow into the contract's columns; {F} marks where the zero
// custom-serialisation byte goes from its revision on.
std::string SampleBlock(bool customByte) {
    // Each line after the first is one column: name, type, the marked byte, then the value. Names,
    // types and string values carry a length first, such as 09 before "timestamp", so renaming a
    // column means changing its length as well.
    std::string hex =
        "02 00 01 00 02 ff ff ff ff 00 06 01"
        "09 74696d657374616d70 05 496e743634 {F} 00 f1 53 65 00 00 00 00"
        "07 73657276696365 06 537472696e67 {F} 03 737663"
        "08 656e64706f696e74 06 537472696e67 {F} 04 2f617069"
        "0b 7374617475735f636f6465 05 496e743634 {F} c8 00 00 00 00 00 00 00"
        "0d 726573706f6e73655f74696d65 05 496e743634 {F} 0f 00 00 00 00 00 00 00"
        "06 6d6574686f64 06 537472696e67 {F} 03 474554";
    // The marks are replaced in the hex text, before Bytes converts it. There are six, one for
    // each column, so the block without the custom byte is six bytes shorter. The replacement
    // never contains a mark, so the loop ends.
    std::size_t pos = 0;
    while ((pos = hex.find("{F}")) != std::string::npos) hex.replace(pos, 3, customByte ? "00" : "");
    return Bytes(hex);
}

// ---------------------------------------------------------------------------------------

struct RevisionCase {
    // The revision the scripted server greets with; the client is expected to shape its packets by
    // it.
    std::uint64_t revision;
    const char* query;  // the Query packet, see Expand
    bool customByte;
};

// Read downwards, the packet shrinks as the revision falls: 54458 loses the byte after the query
// text, 54449 loses three zero bytes after the client's version bytes and also the custom byte in
// the block, and 54412 loses the eight zero bytes after the address along with three more further
// on. The bytes 02 24 bc a9 03 after the client name stay the same in all rows, so they do not
// follow the greeted revision.
const RevisionCase revisionCases[] = {
    {54460,
     "01 00  01 00 00 {A} 00 00 00 00 00 00 00 00 01 {U} {H} {N} 02 24 bc a9 03  00 00 00 00 00 00 00"
     "  00 00 02 00 {T} 00",
     true},
    {54458,
     "01 00  01 00 00 {A} 00 00 00 00 00 00 00 00 01 {U} {H} {N} 02 24 bc a9 03  00 00 00 00 00 00 00"
     "  00 00 02 00 {T}",
     true},
    {54449, "01 00  01 00 00 {A} 00 00 00 00 00 00 00 00 01 {U} {H} {N} 02 24 bc a9 03  00 00 00 00  00 00 02 00 {T}",
     false},
    {54412, "01 00  01 00 00 {A} 01 {U} {H} {N} 02 24 bc a9 03  00 00  00 02 00 {T}", false},
    {54401, "01 00  01 00 00 {A} 01 {U} {H} {N} 02 24 bc a9 03  00 00  00 02 00 {T}", false},
};

TEST_F(InsertTest, PacketsOnTheWireFollowTheNegotiatedRevision) {
    // The script uses c.revision as it is, without the std::min that the later tests apply, so a
    // row added here must not exceed clientRevision.
    for (const RevisionCase& c : revisionCases) {
        SCOPED_TRACE(c.revision);
        Recorder recorder;
        std::string peer;
        ScriptedServer server([&](ServerSide& side) -> awaitable<void> {
            if (!co_await side.Greet(c.revision)) co_return;
            // The client's end of the socket, seen from the server, is what the Query packet must
            // carry as its address. The port differs on each run, so it is noted here, ahead of
            // the packets, and filled into the pattern later.
            const auto remote = side.TlsStream().next_layer().remote_endpoint();
            recorder.Note(fmt::format("{}:{}", remote.address().to_string(), remote.port()));
            if (!co_await inserttest::TakeStatement(side, c.revision, recorder)) co_return;
            if (!co_await side.Send(HeaderPacket(c.revision, ContractColumns()))) co_return;
            // Two packets follow the header: the block with the row and the empty one that ends
            // the data.
            for (int i = 0; i < 2; ++i) {
                std::optional<std::string> data = co_await inserttest::ReadDataPacket(side, c.revision);
                if (!data) co_return;
                recorder.Add(*data);
            }
            if (!co_await side.SendEndOfStream()) co_return;
            // The script does not return straight after the end of stream, so the session is not
            // finished from the server's side while the test reads the idle count.
            co_await side.Stall();
        });
        ASSERT_TRUE(server.Listening()) << server.Error();
        auto client = Client::Open(testSettings(server.Address()));

        const inserttest::InsertOutcome outcome = RunInsert(client, "INSERT INTO endpoints", sampleRow);
        const std::vector<std::string> seen = recorder.Packets();
        ASSERT_EQ(outcome.stoppedAt, Stage::done) << outcome.result.error().Message();

        // The five entries are the address note, the query, the empty data sent with it, the row's
        // block and the empty end of data. This has to be an assertion that stops the test, since
        // the lines below index into the list.
        ASSERT_EQ(seen.size(), 5u);
        // substr drops the one-character mark that sets a note apart from a packet.
        const std::string address = seen[0].substr(1);
        // Both sides go through Hex so that a mismatch prints as readable digits. The statement is
        // given without a format, and the client is expected to add FORMAT Native itself.
        EXPECT_EQ(Hex(seen[1]), Hex(Expand(c.query, address, "INSERT INTO endpoints FORMAT Native")));
        EXPECT_EQ(Hex(seen[2]), Hex(Bytes(emptyData)));
        EXPECT_EQ(Hex(seen[3]), Hex(SampleBlock(c.customByte)));
        EXPECT_EQ(Hex(seen[4]), Hex(Bytes(emptyData)));
        const PoolStats stats = client->Stats();
        EXPECT_EQ(stats.lent, 0u);
        EXPECT_EQ(stats.idle, 1u) << "a sound connection goes back to the idle pool";
    }
}

// ---------------------------------------------------------------------------------------

std::string ProgressPacket(std::uint64_t revision) {
    // Values chosen so that a reader taking too few or too many fields falls out of step
    // on a packet code that fails the exchange.
    std::string out;
    // Each 2 takes one byte, so the packet at 54420 is the code and five 02 bytes. A reader that
    // took only three fields would find 02 where it looks for the next packet code.
    WireWriter w(out);
    w.VarUInt(server_packet::progress);
    for (int i = 0; i < 3; ++i) w.VarUInt(2);
    if (revision >= revision::withWrittenInProgress) {
        w.VarUInt(2);
        w.VarUInt(2);
    }
    if (revision >= revision::withElapsedInProgress) w.VarUInt(2);
    return out;
}

// This packet and the next take no revision: the same bytes go out in each case that uses them.
std::string ProfileInfoPacket() { return Bytes("06 01 01 5b 00 00 01"); }
// The text names two columns while the header that follows has six. The difference does no harm,
// because the client drops this packet and goes by the header.
std::string TableColumnsPacket() { return Bytes("0b 00") + Str("timestamp Int64, service String"); }

std::string BlockOf(std::uint64_t revision, std::uint64_t rows,
                    const std::vector<std::tuple<std::string, std::string, std::string>>& columns) {
    // The third string of each tuple is hex for the column's values in all rows, one after
    // another; nothing here checks that it matches the row count, so the caller must keep them in
    // step.
    std::string out;
    WireWriter w(out);
    // The parameter shares its name with the namespace, but a name before :: is looked up among
    // namespaces and types only, so this still calls the library's function.
    columns::WriteBlockStart(w, columns.size(), rows);
    for (const auto& [name, type, data] : columns) {
        w.String(name);
        w.String(type);
        // The byte belongs to each column, between type and data, and depends on the revision,
        // which is why the callers pass one in.
        if (revision >= revision::withCustomSerialization) w.Byte(0);
        w.Bytes(Bytes(data));
    }
    return out;
}

// One row, so each column holds a single value: 00 f1 53 65 is 1700000000 low byte first, and
// strings start with their length, as in 02 76 6d for "vm".
std::string LogPacket(std::uint64_t revision) {
    return NamedBlockPacket(server_packet::log,
                            BlockOf(revision, 1,
                                    {{"event_time", "DateTime", "00 f1 53 65"},
                                     {"event_time_microseconds", "UInt32", "01 00 00 00"},
                                     {"host_name", "String", "02 76 6d"},
                                     {"query_id", "String", "00"},
                                     {"thread_id", "UInt64", "07 00 00 00 00 00 00 00"},
                                     {"priority", "Int8", "06"},
                                     {"source", "String", "01 78"},
                                     {"text", "String", "02 6f 6b"}}));
}

// Two rows, so each data string holds two values, "vm" twice in the first column. The values 1 and
// 4096 have the same eight bytes as Int64 and as UInt64, so one hex string serves both types that
// the cases pass in.
std::string ProfileEventsPacket(std::uint64_t revision, const std::string& valueType) {
    return NamedBlockPacket(server_packet::profileEvents,
                            BlockOf(revision, 2,
                                    {{"host_name", "String", "02 76 6d 02 76 6d"},
                                     {"current_time", "DateTime", "00 f1 53 65 00 f1 53 65"},
                                     {"thread_id", "UInt64", "00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"},
                                     {"type", "Enum8('increment' = 1, 'gauge' = 2)", "01 02"},
                                     {"name", "String", "0c 496e73657274656452 6f7773 01 78"},
                                     {"value", valueType, "01 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00"}}));
}

// The packets are functions of the revision, not fixed bytes, because the layout of progress and
// of blocks changes with it. beforeHeader is sent during the client's wait for the header,
// beforeEnd during its wait for the end of stream.
struct DroppedCase {
    const char* what;
    std::uint64_t revision;
    std::function<std::string(std::uint64_t)> beforeHeader;
    std::function<std::string(std::uint64_t)> beforeEnd;
};

// Revisions are picked for the layout they select: 54412 gives progress its three basic fields and
// 54420 adds two. In the last case nothing precedes the header, and a single block body goes out
// under three packet codes after the data.
const DroppedCase droppedCases[] = {
    {"what a current server sends", 54460,
     [](std::uint64_t r) { return TableColumnsPacket() + ProgressPacket(r) + LogPacket(r); },
     [](std::uint64_t r) { return ProfileEventsPacket(r, "Int64") + ProgressPacket(r) + ProfileEventsPacket(r, "Int64"); }},
    {"older servers' UInt64 profile values", 54456, [](std::uint64_t r) { return TableColumnsPacket() + LogPacket(r); },
     [](std::uint64_t r) { return ProfileEventsPacket(r, "UInt64") + ProfileInfoPacket(); }},
    {"progress of three fields", 54412, [](std::uint64_t r) { return ProgressPacket(r) + ProfileInfoPacket(); },
     [](std::uint64_t r) { return ProgressPacket(r) + LogPacket(r); }},
    {"progress of five fields", 54420, [](std::uint64_t r) { return ProgressPacket(r); },
     [](std::uint64_t r) { return ProgressPacket(r); }},
    {"totals, extremes and data blocks after the data", 54460, [](std::uint64_t) { return std::string(); },
     [](std::uint64_t r) {
         const std::string block = BlockOf(r, 1, {{"n", "LowCardinality(String)",
                                                   "01 00 00 00 00 00 00 00 00 06 00 00 00 00 00 00 01 00 00 00 00 00 "
                                                   "00 00 01 61 01 00 00 00 00 00 00 00 00"}});
         return NamedBlockPacket(server_packet::totals, block) + NamedBlockPacket(server_packet::extremes, block) +
                NamedBlockPacket(server_packet::data, block);
     }},
};

TEST_F(InsertTest, PacketsAroundTheHeaderAndTheEndAreDecodedAndDropped) {
    for (const DroppedCase& c : droppedCases) {
        SCOPED_TRACE(c.what);
        Recorder recorder;
        ScriptedServer server([&](ServerSide& side) -> awaitable<void> {
            if (!co_await side.Greet(c.revision)) co_return;
            // Both sides speak the lower of the two revisions, so everything after the greeting is
            // built and read with rev.
            const std::uint64_t rev = std::min<std::uint64_t>(c.revision, clientRevision);
            if (!co_await inserttest::TakeStatement(side, rev, recorder)) co_return;
            // The dropped packets and the header go out in one send, so the client finds the
            // header only by reading each packet before it to its exact end.
            if (!co_await side.Send(c.beforeHeader(rev) + HeaderPacket(rev, ContractColumns()))) co_return;
            for (int i = 0; i < 2; ++i) {
                if (!co_await inserttest::ReadDataPacket(side, rev)) co_return;
            }
            if (!co_await side.Send(c.beforeEnd(rev))) co_return;
            if (!co_await side.SendEndOfStream()) co_return;
            co_await side.Stall();
        });
        ASSERT_TRUE(server.Listening()) << server.Error();
        auto client = Client::Open(testSettings(server.Address()));
        const inserttest::InsertOutcome outcome = RunInsert(client, "INSERT INTO endpoints", sampleRow);
        // Reaching done means that both waits got past their extra packets, and the idle
        // connection shows that dropping them does not count as a failure.
        EXPECT_EQ(outcome.stoppedAt, Stage::done) << outcome.result.error().Message();
        EXPECT_EQ(client->Stats().idle, 1u);
    }
}

// ---------------------------------------------------------------------------------------

using Script = std::function<awaitable<void>(ServerSide&, std::uint64_t revision, Recorder&)>;

// Only the code and the message vary; the checks compare the code, so the name and the trace are
// fixed filler.
ServerException exception(std::int32_t code, std::string message) {
    ServerException e;
    e.code = code;
    e.name = "DB::Exception";
    e.message = std::move(message);
    e.stackTrace = "0. trace";
    return e;
}

// The server sends `header`, then waits to see whether the client sends or closes.
Script headerThenWatch(std::function<std::string(std::uint64_t)> header) {
    // The function is captured by value because the returned script outlives this call. The
    // captures of a coroutine lambda live in the lambda, not in the coroutine frame, so the script
    // object must exist until the coroutine ends; the scripts in failureCases do, being at
    // namespace scope.
    return [header](ServerSide& side, std::uint64_t rev, Recorder& recorder) -> awaitable<void> {
        if (!co_await side.Send(header(rev))) co_return;
        co_await inserttest::WaitForClose(side, recorder);
    };
}

// The server takes the header round and the data, then answers with `answer`.
Script afterData(std::function<awaitable<void>(ServerSide&, std::uint64_t)> answer) {
    return [answer](ServerSide& side, std::uint64_t rev, Recorder& recorder) -> awaitable<void> {
        if (!co_await side.Send(HeaderPacket(rev, ContractColumns()))) co_return;
        // Both data packets are read before the answer goes out, so the client has sent everything
        // and any failure must surface in Send.
        for (int i = 0; i < 2; ++i) {
            if (!co_await inserttest::ReadDataPacket(side, rev)) co_return;
        }
        // The wait for the close follows even an answer that sends nothing, which is how the
        // stalling case uses this helper.
        co_await answer(side, rev);
        co_await inserttest::WaitForClose(side, recorder);
    };
}

// The same behaviour as headerThenWatch under a name that fits bytes which are not a header.
Script sendThenWatch(std::function<std::string(std::uint64_t)> bytes) {
    return headerThenWatch(std::move(bytes));
}

struct FailureCase {
    const char* what;
    std::uint64_t revision;
    Script script;
    Stage stoppedAt;
    // A predicate instead of a code, since some cases compare an Errc, some the server's own code
    // and one accepts a range of transport errors.
    std::function<bool(const Error&)> expected;
    bool serverSeesClose;  // without any bytes after the server's last packet
};

auto is(Errc e) {
    return [e](const Error& error) { return error.Is(e); };
}
auto serverCode(std::int32_t code) {
    // The order matters: Exception() is dereferenced only after the error is known to come from
    // the server.
    return [code](const Error& error) { return error.IsServerException() && error.Exception()->code == code; };
}

std::vector<HeaderColumn> columnsWith(std::size_t count) {
    std::vector<HeaderColumn> columns = ContractColumns();
    // resize works both ways: 5 cuts off the last column, method, and 7 adds one "extra" column at
    // the end.
    columns.resize(count, HeaderColumn{"extra", "String"});
    return columns;
}

// The stage tells where the client notices. A bad header, a missing one or a wrong packet stops
// prepare; a header that is well formed but does not suit sampleRow passes prepare and stops
// append; whatever the server says after the data stops send. A new case needs the right stage as
// well as the right error.
const FailureCase failureCases[] = {
    {"seven header columns refuse the row at append", 54460,
     headerThenWatch([](std::uint64_t r) { return HeaderPacket(r, columnsWith(7)); }), Stage::append,
     is(Errc::valueCountMismatch), true},
    {"five header columns refuse the row at append", 54460,
     headerThenWatch([](std::uint64_t r) { return HeaderPacket(r, columnsWith(5)); }), Stage::append,
     is(Errc::valueCountMismatch), true},
    {"the empty header of an old server refuses the row", 54412,
     headerThenWatch([](std::uint64_t r) { return HeaderPacket(r, {}); }), Stage::append, is(Errc::valueCountMismatch),
     true},
    {"a DateTime first column refuses the timestamp", 54460,
     headerThenWatch([](std::uint64_t r) {
         // Column 0 receives the integer 1700000000. A DateTime column refuses it here just as it
         // does in the test against the real server.
         std::vector<HeaderColumn> columns = ContractColumns();
         columns[0].type = "DateTime";
         return HeaderPacket(r, columns);
     }),
     Stage::append, is(Errc::valueRefused), true},
    {"a FixedString(2) method refuses GET", 54460,
     headerThenWatch([](std::uint64_t r) {
         // Column 5 is method, and the three bytes of GET do not fit into two; a shorter value
         // would be padded, a longer one is never cut.
         std::vector<HeaderColumn> columns = ContractColumns();
         columns[5].type = "FixedString(2)";
         return HeaderPacket(r, columns);
     }),
     Stage::append, is(Errc::valueRefused), true},
    {"the custom-serialisation flag refuses the header", 54460,
     headerThenWatch([](std::uint64_t r) { return HeaderPacket(r, ContractColumns(), 0, 1); }), Stage::prepare,
     is(Errc::refusedHeader), true},
    {"a header of more than a billion rows is refused", 54460,
     headerThenWatch([](std::uint64_t r) { return HeaderPacket(r, ContractColumns(), 1'000'000'001); }),
     Stage::prepare, is(Errc::refusedHeader), true},
    {"an unsupported column type refuses the header", 54460,
     headerThenWatch([](std::uint64_t r) {
         // The type alone is the reason for the refusal, so the client stops at prepare, before it
         // has looked at any row.
         std::vector<HeaderColumn> columns = ContractColumns();
         columns[1].type = "Array(String)";
         return HeaderPacket(r, columns);
     }),
     Stage::prepare, is(Errc::unsupportedType), true},
    {"an exception in place of the header", 54460,
     [](ServerSide& side, std::uint64_t, Recorder& recorder) -> awaitable<void> {
         if (!co_await side.SendException(exception(60, "Table quorvane.endpoints doesn't exist."))) co_return;
         co_await inserttest::WaitForClose(side, recorder);
     },
     Stage::prepare, serverCode(60), true},
    {"end of stream in place of the header", 54460,
     headerThenWatch([](std::uint64_t) { return Bytes("05"); }), Stage::prepare, is(Errc::endOfStream), true},
    {"an unknown packet in place of the header", 54460,
     headerThenWatch([](std::uint64_t) { return Bytes("63"); }), Stage::prepare, is(Errc::unexpectedPacket), true},
    {"a pong in place of the header", 54460, headerThenWatch([](std::uint64_t) { return Bytes("04"); }),
     Stage::prepare, is(Errc::unexpectedPacket), true},
    {"a log block the client cannot decode", 54460,
     sendThenWatch([](std::uint64_t r) {
         return NamedBlockPacket(server_packet::log, BlockOf(r, 1, {{"tags", "Array(String)", "01 00 00 00 00 00 00 00 00"}}));
     }),
     Stage::prepare, is(Errc::unsupportedType), true},
    {"an exception after the data", 54460,
     afterData([](ServerSide& side, std::uint64_t) -> awaitable<void> {
         co_await side.SendException(exception(368, "Bad cast from type DB::ColumnString"));
     }),
     Stage::send, serverCode(368), true},
    {"an exception after profile events", 54460,
     afterData([](ServerSide& side, std::uint64_t r) -> awaitable<void> {
         // The profile events must be decoded and dropped first; the exception behind them still
         // has to reach the caller as code 252.
         if (!co_await side.Send(ProfileEventsPacket(r, "Int64"))) co_return;
         co_await side.SendException(exception(252, "Too many parts"));
     }),
     Stage::send, serverCode(252), true},
    {"an unknown packet after the data", 54460,
     afterData([](ServerSide& side, std::uint64_t) -> awaitable<void> { co_await side.Send(Bytes("09")); }),
     Stage::send, is(Errc::unexpectedPacket), true},
    {"a server that stalls after the statement", 54460,
     [](ServerSide& side, std::uint64_t, Recorder& recorder) -> awaitable<void> {
         // Nothing is sent at all, so only the client's insertTimeout can end the wait.
         co_await inserttest::WaitForClose(side, recorder);
     },
     Stage::prepare, is(Errc::insertTimeout), true},
    {"a server that stalls after the data", 54460,
     afterData([](ServerSide&, std::uint64_t) -> awaitable<void> { co_return; }), Stage::send,
     is(Errc::insertTimeout), true},
    {"a server that closes after the statement", 54460,
     [](ServerSide& side, std::uint64_t, Recorder&) -> awaitable<void> {
         // The server ends the connection itself, so there is no close by the client to watch for.
         // The exact error depends on how the transport reports it; the check asks only for a code
         // that is set and not a server exception.
         side.Close();
         co_return;
     },
     Stage::prepare, [](const Error& e) { return !e.IsServerException() && e.Code(); }, false},
};

TEST_F(InsertTest, FailuresCloseTheConnection) {
    for (const FailureCase& c : failureCases) {
        SCOPED_TRACE(c.what);
        // Declared ahead of the server because the script holds a reference to it; locals are
        // destroyed in reverse order, so the recorder goes last.
        Recorder recorder;
        ScriptedServer server([&](ServerSide& side) -> awaitable<void> {
            if (!co_await side.Greet(c.revision)) co_return;
            const std::uint64_t rev = std::min<std::uint64_t>(c.revision, clientRevision);
            if (!co_await inserttest::TakeStatement(side, rev, recorder)) co_return;
            co_await c.script(side, rev, recorder);
        });
        ASSERT_TRUE(server.Listening()) << server.Error();
        Settings settings = testSettings(server.Address());
        // Two cases wait out this limit in full, so it is short. It binds the other cases too:
        // their whole script has to answer within 300 ms.
        settings.insertTimeout = 300ms;
        auto client = Client::Open(settings);

        const inserttest::InsertOutcome outcome = RunInsert(client, "INSERT INTO endpoints", sampleRow);
        EXPECT_EQ(outcome.stoppedAt, c.stoppedAt);
        // Stops the test here if the insert succeeded, because the next line reads the error.
        ASSERT_FALSE(outcome.result.has_value());
        EXPECT_TRUE(c.expected(outcome.result.error())) << outcome.result.error().Message();
        const PoolStats stats = client->Stats();
        EXPECT_EQ(stats.lent, 0u) << "the slot is free";
        EXPECT_EQ(stats.idle, 0u) << "a connection that saw a failure is not kept";
        if (c.serverSeesClose) {
            // The close reaches the server some time after RunInsert has returned, so the note is
            // polled for instead of checked once.
            EXPECT_TRUE(testsupport::Eventually([&] { return recorder.Has("#closed"); }))
                << "the server sees the connection end with nothing more sent";
        }
    }
}

// ---------------------------------------------------------------------------------------

TEST_F(InsertTest, ConnectionAfterFailureIsNotReusedAfterSuccessItIs) {
    // The first connection answers the data with an exception; later ones succeed.
    ScriptedServer server([](ServerSide& side) -> awaitable<void> {
        if (!co_await side.Greet(54460)) co_return;
        Recorder ignored;
        // One connection serves statement after statement, which is what makes reuse by the client
        // possible.
        for (;;) {
            if (!co_await inserttest::TakeStatement(side, 54460, ignored)) co_return;
            if (!co_await side.Send(HeaderPacket(54460, ContractColumns()))) co_return;
            for (int i = 0; i < 2; ++i) {
                if (!co_await inserttest::ReadDataPacket(side, 54460)) co_return;
            }
            // The first connection sends its exception and then stays open. It is therefore the
            // client that has to give it up; a server closing it would force a new connection
            // anyway and prove nothing.
            if (side.Index() == 0) {
                co_await side.SendException(exception(368, "bad data"));
                co_await side.Stall();
                co_return;
            }
            if (!co_await side.SendEndOfStream()) co_return;
        }
    });
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto client = Client::Open(testSettings(server.Address()));

    EXPECT_EQ(RunInsert(client, "INSERT INTO endpoints", sampleRow).stoppedAt, Stage::send);
    EXPECT_EQ(RunInsert(client, "INSERT INTO endpoints", sampleRow).stoppedAt, Stage::done);
    EXPECT_EQ(RunInsert(client, "INSERT INTO endpoints", sampleRow).stoppedAt, Stage::done);
    // Counted through: the first insert connects and fails, the second connects again and
    // succeeds, the third takes the idle connection, which makes two handshakes for three inserts.
    EXPECT_EQ(server.Handshakes(), 2u) << "one new connection after the failure, then reuse";
    EXPECT_EQ(client->Stats().idle, 1u);
}

TEST_F(InsertTest, MisusedBatchIsInvalidWithoutTraffic) {
    Recorder recorder;
    ScriptedServer server([&](ServerSide& side) -> awaitable<void> {
        if (!co_await side.Greet(54460)) co_return;
        // The loop serves both statements. The second gets its header but no data, so the read of
        // its first data packet ends the script.
        for (;;) {
            if (!co_await inserttest::TakeStatement(side, 54460, recorder)) co_return;
            if (!co_await side.Send(HeaderPacket(54460, ContractColumns()))) co_return;
            for (int i = 0; i < 2; ++i) {
                std::optional<std::string> data = co_await inserttest::ReadDataPacket(side, 54460);
                if (!data) co_return;
                recorder.Add(*data);
            }
            if (!co_await side.SendEndOfStream()) co_return;
        }
    });
    ASSERT_TRUE(server.Listening()) << server.Error();
    auto client = Client::Open(testSettings(server.Address()));

    // Carries the results out of the coroutine so that the checks run in the test body. If a
    // prepare fails, the remaining fields stay as default-built.
    struct Seen {
        Result<void> secondAppend, firstSend, secondSend, appendAfterSend;
        Result<void> sendAfterRefusal;
    };
    // The lambda captures nothing and takes the client by value, so the coroutine frame owns all
    // it needs.
    const Seen seen = testsupport::RunOnClient(client, [](std::shared_ptr<Client> c) -> awaitable<Seen> {
        Seen s;
        Result<InsertBatch> batch = co_await PrepareInsert(*c, "INSERT INTO endpoints");
        if (!batch) co_return s;
        (void)batch->Append(sampleRow);
        // The batch already holds its one row. This call is refused, yet the batch stays usable,
        // as the successful send right after it shows.
        s.secondAppend = batch->Append(sampleRow);
        s.firstSend = co_await batch->Send();
        s.secondSend = co_await batch->Send();
        s.appendAfterSend = batch->Append(sampleRow);

        Result<InsertBatch> refused = co_await PrepareInsert(*c, "INSERT INTO endpoints");
        if (!refused) co_return s;
        (void)refused->Append({std::int64_t{1}});
        // A refused row, here one value for six columns, does spoil the batch, unlike the surplus
        // append above: Send fails and puts nothing on the wire.
        s.sendAfterRefusal = co_await refused->Send();
        co_return s;
    });
    EXPECT_TRUE(seen.secondAppend.has_error() && seen.secondAppend.error().Is(Errc::batchInvalid));
    EXPECT_TRUE(seen.firstSend.has_value()) << "the first row still goes out";
    EXPECT_TRUE(seen.secondSend.has_error() && seen.secondSend.error().Is(Errc::batchInvalid));
    EXPECT_TRUE(seen.appendAfterSend.has_error() && seen.appendAfterSend.error().Is(Errc::batchInvalid));
    EXPECT_TRUE(seen.sendAfterRefusal.has_error() && seen.sendAfterRefusal.error().Is(Errc::batchInvalid));
    // One statement (query and empty data), the row's block and the end of data; the
    // second statement's row never left the client.
    const std::vector<std::string> packets = recorder.Packets();
    // By index: 0 query, 1 empty data, 2 row, 3 end of data, then 4 query and 5 empty data of the
    // second statement. A row sent by the refused batch would make a seventh.
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(Hex(packets[2]), Hex(SampleBlock(true)));
    EXPECT_EQ(Hex(packets[3]), Hex(Bytes(emptyData)));
}

TEST_F(InsertTest, LongStringsGoOutWhole) {
    const std::string big(6 << 20, 'x');
    const std::string bigger(7 << 20, 'y');
    // The strings are 6 and 7 MiB. Against a limit of 10 MiB the first stays below and both
    // together, 13 MiB, exceed it; a limit of 1 byte is passed at once. The bytes on the wire must
    // be the same for both limits.
    for (std::size_t earlyWrite : {std::size_t{10} << 20, std::size_t{1}}) {
        SCOPED_TRACE(earlyWrite);
        Recorder recorder;
        const std::string header = HeaderPacket(54460, {{"a", "String"}, {"b", "String"}, {"c", "Int64"}});
        ScriptedServer server([&](ServerSide& side) -> awaitable<void> {
            if (!co_await side.Greet(54460)) co_return;
            if (!co_await inserttest::TakeStatement(side, 54460, recorder)) co_return;
            if (!co_await side.Send(header)) co_return;
            // However the client splits its writes, the row has to arrive as one data packet
            // followed by the empty one.
            for (int i = 0; i < 2; ++i) {
                std::optional<std::string> data = co_await inserttest::ReadDataPacket(side, 54460);
                if (!data) co_return;
                recorder.Add(*data);
            }
            co_await side.SendEndOfStream();
            co_await side.Stall();
        });
        ASSERT_TRUE(server.Listening()) << server.Error();
        auto client = Client::Open(testSettings(server.Address()));
        InsertLimits limits;
        limits.earlyWriteBytes = earlyWrite;
        const inserttest::InsertOutcome outcome =
            RunInsert(client, "INSERT INTO t (a, b, c)", {std::string_view(big), std::string_view(bigger), std::int64_t{-1}},
                      limits);
        ASSERT_EQ(outcome.stoppedAt, Stage::done) << outcome.result.error().Message();
        const std::vector<std::string> packets = recorder.Packets();
        ASSERT_EQ(packets.size(), 4u);
        // The same start as SampleBlock, with three columns in place of six. The rest is written
        // with WireWriter, since strings this long cannot be spelled out as hex.
        std::string expected = Bytes("02 00 01 00 02 ff ff ff ff 00 03 01");
        WireWriter w(expected);
        w.String("a");
        w.String("String");
        w.Byte(0);
        w.String(big);
        w.String("b");
        w.String("String");
        w.Byte(0);
        w.String(bigger);
        w.String("c");
        w.String("Int64");
        w.Byte(0);
        w.Fixed(std::int64_t{-1});
        // Compared as a plain condition so that a failure does not print two blocks of 13 MiB
        // each.
        EXPECT_TRUE(packets[2] == expected) << "the block differs";
        EXPECT_EQ(Hex(packets[3]), Hex(Bytes(emptyData)));
    }
}

// ---------------------------------------------------------------------------------------

struct StatementCase {
    const char* what;
    std::string_view statement;
    std::string_view sent;
};

// Edge cases for the rewriting: the word right after INTO is the table's name even when it is
// "values"; a parenthesis inside a quoted name does not close the column list; keywords come out
// in capitals whatever their case. Text that is no INSERT loses its final semicolon and still gets
// the format added.
const StatementCase statementCases[] = {
    {"the service's statement", "INSERT INTO endpoints", "INSERT INTO endpoints FORMAT Native"},
    {"a column list is kept", "INSERT INTO t (a, b)", "INSERT INTO t (a, b) FORMAT Native"},
    {"a VALUES part is dropped", "INSERT INTO db.t (a, `b c`) VALUES (1, 'x')",
     "INSERT INTO db.t (a, `b c`) FORMAT Native"},
    {"a FORMAT clause is dropped", "insert into t format JSONEachRow", "INSERT INTO t FORMAT Native"},
    {"blanks and TABLE are tidied", "  INSERT\n INTO TABLE  t\tVALUES", "INSERT INTO t FORMAT Native"},
    {"a quoted name keeps its quotes", "INSERT INTO `my table` (\"x)\") VALUES", "INSERT INTO `my table` (\"x)\") FORMAT Native"},
    {"a table named like a keyword", "INSERT INTO values VALUES", "INSERT INTO values FORMAT Native"},
    {"anything else goes as it is", "SELECT 1;", "SELECT 1 FORMAT Native"},
};

// A plain TEST without the fixture: the rewriting is a function of the text alone and needs
// neither a server nor a certificate.
TEST(InsertStatement, RewrittenToTheNativeFormat) {
    for (const StatementCase& c : statementCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(InsertQueryText(c.statement), c.sent);
    }
}

}  // namespace
}  // namespace clickhouse
