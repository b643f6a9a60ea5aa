// The server side's packets against the client side's own readers and writers: what
// one writes, the other reads, field for field, at every revision that moves a field.

#include "platform/clickhouse/server/query.h"
#include "platform/clickhouse/server/server_packets.h"

#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/insert_packets.h"
#include "platform/clickhouse/packets.h"
#include "platform/clickhouse/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clickhouse {
namespace {

// Sends packets through memory, written by one side of the protocol and read by the other, and
// compares the fields or the exact bytes. Most tests write into a string, wrap it with readerOf
// and decode it; where a decoder expects the packet code to be gone already, the test first reads
// the code or drops the first byte. A remaining() of 0 then shows that the decoder stopped exactly
// at the packet's end. Each string stays in a named variable while a reader works on it.
WireReader readerOf(const std::string& bytes) { return WireReader(bytes.data(), bytes.size()); }

// Every cut of a packet short of its end asks for more, and never passes as whole.
template <class F>
void expectEveryCutNeedsMore(const std::string& bytes, F decode) {
    // Each length gets a fresh reader, so no state carries over from the cut before. The full
    // length is left out, since there the packet is whole.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        WireReader reader(bytes.data(), n);
        decode(reader);
        // Returns from this helper only; the calling test goes on with its next statement.
        ASSERT_EQ(reader.Status(), ReadStatus::needMore) << "cut at " << n << " of " << bytes.size();
    }
}

TEST(ReadClientQuery, ReadsWhatTheClientWritesAtEachRevision) {
    // Neighbours such as 54441 and 54442 or 54448 and 54449 test both sides of a step in the
    // format.
    const std::uint64_t revisions[] = {54412, 54429, 54441, 54442, 54448, 54449, 54453, 54459, 54460};
    const ClientInfo info{"[::1]:4711", "alice", "box", "quorvane-native 2.36.0"};
    for (std::uint64_t revision : revisions) {
        SCOPED_TRACE(revision);
        std::string bytes;
        WireWriter writer(bytes);
        WriteQuery(writer, revision, "INSERT INTO t FORMAT Native", info);
        WireReader reader = readerOf(bytes);
        std::uint64_t code = 0;
        // ReadClientQuery starts after the packet code, so the code has to be taken off first.
        ASSERT_TRUE(reader.VarUInt(code));
        ASSERT_EQ(code, client_packet::query);
        ClientQuery query;
        ASSERT_TRUE(ReadClientQuery(reader, revision, query));
        EXPECT_EQ(reader.remaining(), 0u);
        EXPECT_EQ(query.text, "INSERT INTO t FORMAT Native");
        EXPECT_EQ(query.info.initialAddress, "[::1]:4711");
        EXPECT_EQ(query.info.osUser, "alice");
        EXPECT_EQ(query.info.hostName, "box");
        EXPECT_EQ(query.info.clientName, "quorvane-native 2.36.0");
        EXPECT_EQ(query.info.revision, clientRevision);
        EXPECT_EQ(query.info.interface, client_interface::tcp);
        EXPECT_EQ(query.stage, stageComplete);
        EXPECT_EQ(query.compression, compressionOff);
        EXPECT_TRUE(query.settings.empty());
        EXPECT_TRUE(query.parameters.empty());
        // The packet code is a VarUInt below 128 and so takes one byte; the rest is what
        // ReadClientQuery expects.
        const std::string body = bytes.substr(1);
        expectEveryCutNeedsMore(body, [&](WireReader& r) {
            ClientQuery ignored;
            ReadClientQuery(r, revision, ignored);
        });
    }
}

// Settings and parameters as names, flags and text values; a trace context skipped.
TEST(ReadClientQuery, ReadsSettingsParametersAndTraceContext) {
    // The packet is written field by field because the order of these writes is the layout under
    // test. Moving or dropping one shifts all that follows.
    const std::uint64_t revision = clientRevision;
    std::string bytes;
    WireWriter writer(bytes);
    writer.String("qid");
    writer.Byte(queryKindInitial);
    writer.String("");
    writer.String("");
    writer.String("1.2.3.4:5");
    writer.Fixed(std::int64_t{0});
    writer.Byte(interfaceTcp);
    writer.String("u");
    writer.String("h");
    writer.String("n");
    writer.VarUInt(2);
    writer.VarUInt(36);
    writer.VarUInt(54460);
    writer.String("quota");
    writer.VarUInt(0);
    writer.VarUInt(0);
    writer.Byte(1);  // a trace context follows
    // These 24 bytes, the string and the single byte after it belong to the trace context. The
    // reader must step over exactly these to find the settings, and keeps only the fact that a
    // context was there.
    writer.Bytes(std::string(24, '\x11'));
    writer.String("state");
    writer.Byte(1);
    writer.VarUInt(0);
    writer.VarUInt(0);
    writer.VarUInt(0);
    // A setting is a name, its flags and its value as text. An empty name ends the list, so one
    // setting takes three writes and the end a fourth.
    writer.String("max_threads");
    writer.VarUInt(1);
    writer.String("4");
    writer.String("");
    writer.String("");  // inter-server secret
    writer.VarUInt(stageComplete);
    writer.VarUInt(compressionOff);
    writer.String("SELECT {p:UInt8}");
    // Parameters have the same shape as settings and end with an empty name too. The quotes belong
    // to the value and are still there after reading.
    writer.String("p");
    writer.VarUInt(2);
    writer.String("'7'");
    writer.String("");
    WireReader reader = readerOf(bytes);
    ClientQuery query;
    ASSERT_TRUE(ReadClientQuery(reader, revision, query));
    // Also proves that the empty name closing the parameters was consumed.
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(query.id, "qid");
    EXPECT_TRUE(query.info.hasTraceContext);
    EXPECT_EQ(query.info.quotaKey, "quota");
    ASSERT_EQ(query.settings.size(), 1u);
    EXPECT_EQ(query.settings[0].name, "max_threads");
    EXPECT_EQ(query.settings[0].flags, 1u);
    EXPECT_EQ(query.settings[0].value, "4");
    ASSERT_EQ(query.parameters.size(), 1u);
    EXPECT_EQ(query.parameters[0].value, "'7'");
    EXPECT_EQ(query.text, "SELECT {p:UInt8}");
}

TEST(ReadClientQuery, MarksWhatCannotBeFollowedMalformed) {
    struct Case {
        const char* name;
        std::uint64_t revision;
        std::string bytes;
    };
    std::string http;
    {
        WireWriter w(http);
        w.String("");
        w.Byte(queryKindInitial);
        w.String("");
        w.String("");
        w.String("a:1");
        w.Byte(2);  // the HTTP interface
        // Filler, so that the input cannot simply run out: the refusal has to come from the
        // interface byte, not from missing bytes.
        w.Bytes(std::string(64, '\0'));
    }
    std::string binarySettings;
    {
        WireWriter w(binarySettings);
        w.String("");
        // With this kind the client information ends at once, so the settings come next.
        w.Byte(queryKindNone);
        w.String("max_threads");  // before settings travelled as text
        w.Bytes(std::string(16, '\0'));
    }
    const Case cases[] = {
        {"a client information of another interface", clientRevision, http},
        {"binary settings of an old revision", 54412, binarySettings},
        {"a revision without client information", 54031, std::string(32, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireReader reader = readerOf(c.bytes);
        ClientQuery query;
        EXPECT_FALSE(ReadClientQuery(reader, c.revision, query));
        // Malformed rather than needMore, because no further bytes could make these packets
        // readable.
        EXPECT_EQ(reader.Status(), ReadStatus::malformed);
    }
}

TEST(ClientHello, ReadsTheProjectClientsHello) {
    std::string bytes;
    WireWriter writer(bytes);
    WriteClientHello(writer, "quorvane", "default", "secret");
    WireReader reader = readerOf(bytes);
    // Starts at a value other than the hello's code, so a read that stored nothing would be
    // noticed.
    std::uint64_t code = 9;
    ASSERT_TRUE(reader.VarUInt(code));
    EXPECT_EQ(code, client_packet::hello);
    ClientHello hello;
    ASSERT_TRUE(ReadClientHello(reader, hello));
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(hello.clientName, ClientName());
    EXPECT_EQ(hello.revision, clientRevision);
    EXPECT_EQ(hello.database, "quorvane");
    EXPECT_EQ(hello.user, "default");
    EXPECT_EQ(hello.password, "secret");
}

// The hello's later fields follow the revision the client declared.
TEST(ServerHello, GatesItsFieldsOnTheClientsRevision) {
    const ServerHello hello{"ClickHouse", 18, 16, 1, 54460, "Etc/UTC", "vm"};
    struct Case {
        std::uint64_t clientRevision;
        std::string tail;  // what follows the revision
    };
    // Going down the list, the tail loses the patch number at 54400, the display name at 54371 and
    // the time zone at 54057. The full tail is 8 + 3 + 1 = 12 bytes. The literals are split
    // because a hex escape takes in every hex digit after it: "\x07E" would be the single byte
    // 0x7E.
    const Case cases[] = {
        {54460, std::string("\x07" "Etc/UTC" "\x02" "vm" "\x01", 12)},
        {54401, std::string("\x07" "Etc/UTC" "\x02" "vm" "\x01", 12)},
        {54400, std::string("\x07" "Etc/UTC" "\x02" "vm", 11)},
        {54371, std::string("\x07" "Etc/UTC", 8)},
        {54057, std::string()},
    };
    // Packet code 0, length 10 and the name, then 18 and 16, then the server's own revision, which
    // is the same whatever the client declared. As a VarUInt 54460 is bc a9 03: 60 + 41 * 128 + 3
    // * 16384. The length of 17 is given because the first byte is zero.
    const std::string head("\x00\x0a" "ClickHouse" "\x12\x10\xbc\xa9\x03", 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientRevision);
        std::string bytes;
        WireWriter writer(bytes);
        WriteServerHello(writer, hello, c.clientRevision);
        EXPECT_EQ(bytes, head + c.tail);
    }
    // And the client side reads the current form back.
    std::string bytes;
    WireWriter writer(bytes);
    WriteServerHello(writer, hello, clientRevision);
    // ReadServerHello begins after the packet code, which is one byte here.
    const std::string body = bytes.substr(1);
    WireReader reader = readerOf(body);
    ServerInfo info;
    ASSERT_TRUE(ReadServerHello(reader, info));
    EXPECT_EQ(info.timeZone, "Etc/UTC");
    EXPECT_EQ(info.displayName, "vm");
    EXPECT_EQ(info.versionPatch, 1u);
    EXPECT_EQ(info.revision, 54460u);
}

TEST(ServerException, WrittenExceptionsReadBackWithTheirNestedList) {
    // The message repeats the exception's name in front, as it does on the wire; the reader takes
    // that prefix off, so "Table t doesn't exist" is expected below.
    ServerException exception{60, "DB::Exception", "DB::Exception: Table t doesn't exist", "trace 1", {}};
    exception.nested.push_back({1, "DB::A", "inner", "trace 2", {}});
    // Nested exceptions form a flat list on the outer one: this goes beside "inner", not into its
    // own nested list.
    exception.nested.push_back({2, "DB::B", "innermost", "", {}});
    std::string bytes;
    WireWriter writer(bytes);
    WriteServerException(writer, exception);
    ASSERT_EQ(static_cast<std::uint8_t>(bytes[0]), server_packet::exception);
    const std::string body = bytes.substr(1);

    WireReader reader = readerOf(body);
    ServerException read;
    std::string_view raw;
    ASSERT_TRUE(ReadServerExceptionBytes(reader, read, raw));
    // The raw view spans the whole body, nested exceptions included, with the prefix that the
    // decoded message has lost.
    EXPECT_EQ(raw, body);
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(read.code, 60);
    EXPECT_EQ(read.message, "Table t doesn't exist");
    EXPECT_EQ(read.stackTrace, "trace 1");
    ASSERT_EQ(read.nested.size(), 2u);
    EXPECT_EQ(read.nested[1].name, "DB::B");
    // Among the cuts is one right after the outer exception, which must ask for more as well,
    // since two nested ones are still due.
    expectEveryCutNeedsMore(body, [](WireReader& r) {
        ServerException e;
        std::string_view v;
        ReadServerExceptionBytes(r, e, v);
    });
}

TEST(ServerException, OwnExceptionsAreWordedAsAServerWordsThem) {
    std::string bytes;
    WireWriter writer(bytes);
    // The text goes in bare: writing adds "DB::Exception: " and reading takes it off again, so the
    // decoded message is "no" once more.
    WriteOwnException(writer, server_error::notImplemented, "no");
    const std::string body = bytes.substr(1);
    WireReader reader = readerOf(body);
    ServerException read;
    std::string_view raw;
    ASSERT_TRUE(ReadServerExceptionBytes(reader, read, raw));
    EXPECT_EQ(read.code, 48);
    EXPECT_EQ(read.name, "DB::Exception");
    EXPECT_EQ(read.message, "no");
    // On the wire the message starts with the name, as a server sends it.
    EXPECT_NE(raw.find("DB::Exception: no"), std::string_view::npos);
}

TEST(ProfileEvents, BlockIsReadByTheClientAtEachRevision) {
    const ProfileEvent events[] = {
        {"host", 1700000000, 7, ProfileEventKind::increment, "InsertedRows", 1},
        {"host", 1700000000, 7, ProfileEventKind::gauge, "MemoryTracking", -5},
    };
    for (std::uint64_t revision : {std::uint64_t{54460}, std::uint64_t{54412}}) {
        // A count of 0 must still give all six columns, so that the client can read the block as a
        // header.
        for (std::size_t count : {std::size_t{0}, std::size_t{2}}) {
            SCOPED_TRACE(testing::Message() << revision << " with " << count << " rows");
            std::string bytes;
            WireWriter writer(bytes);
            WriteProfileEvents(writer, revision, std::span<const ProfileEvent>(events, count));
            WireReader reader = readerOf(bytes);
            std::uint64_t code = 0;
            ASSERT_TRUE(reader.VarUInt(code));
            EXPECT_EQ(code, server_packet::profileEvents);
            // A string stands between the packet code and the block and has to be skipped first.
            ASSERT_TRUE(reader.SkipString());
            Result<columns::Block> block = columns::ReadHeaderBlock(reader, revision);
            ASSERT_TRUE(block) << block.error().Message();
            EXPECT_EQ(reader.remaining(), 0u);
            EXPECT_EQ(block->rows, count);
            ASSERT_EQ(block->columns.size(), 6u);
            EXPECT_EQ(block->columns[3].typeName, "Enum8('increment' = 1, 'gauge' = 2)");
        }
    }
}

TEST(TableColumns, DescribesColumnsAsAServerDoes) {
    std::vector<columns::Column> list;
    list.push_back({"a", "Int64", {}});
    // The name holds a back quote and a real tab, the type a backslash before a quote. In the
    // description the first two become backslash escapes and the type's backslash is doubled,
    // while its single quotes stay as they are.
    list.push_back({"we`ird\tname", "Enum8('x\\'y' = 1)", {}});
    EXPECT_EQ(ColumnsDescription(list),
              "columns format version: 1\n2 columns:\n`a` Int64\n`we\\`ird\\tname` Enum8('x\\\\'y' = 1)\n");
    std::string bytes;
    WireWriter writer(bytes);
    WriteTableColumns(writer, "d");
    // Packet code 11, an empty string, then length 1 and "d". The size is given because of the
    // zero byte, and "d" stands apart because it would count as a hex digit of the escape.
    EXPECT_EQ(bytes, std::string("\x0b\x00\x01" "d", 4));
    const std::string body = bytes.substr(1);
    WireReader reader = readerOf(body);
    EXPECT_TRUE(SkipTableColumns(reader));
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(BackQuoted, EscapesWhatWouldEndOrBreakTheName) {
    EXPECT_EQ(BackQuoted("plain"), "`plain`");
    // A bare back quote would end the name early, so it gets a backslash; the backslash itself
    // must then be doubled to stay distinct.
    EXPECT_EQ(BackQuoted("a`b"), "`a\\`b`");
    EXPECT_EQ(BackQuoted("a\\b"), "`a\\\\b`");
    // The zero byte and the newline each become two visible characters. The length of 4 keeps the
    // string from ending at the zero.
    EXPECT_EQ(BackQuoted(std::string("a\0b\n", 4)), "`a\\0b\\n`");
}

}  // namespace
}  // namespace clickhouse
