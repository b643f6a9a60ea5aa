// Decoding of the packet bodies every exchange meets, and the client's hello bytes.

#include "platform/clickhouse/packets.h"
#include "platform/clickhouse/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clickhouse {
namespace {

// One exception record in wire order. The tests use flag as the link of the chain: 1 says another
// record follows, 0 ends it.
struct Record {
    std::int32_t code;
    std::string name;
    std::string message;
    std::string stackTrace;
    std::uint8_t flag;
};

// Writes the records back to back with no count in front, so a reader can find the end only from
// the flags. Each flag goes out exactly as given, which lets a test build a chain with an invalid
// flag.
std::string encodeRecords(const std::vector<Record>& records) {
    std::string out;
    WireWriter w(out);
    for (const Record& r : records) {
        w.Fixed(r.code);
        w.String(r.name);
        w.String(r.message);
        w.String(r.stackTrace);
        w.Byte(r.flag);
    }
    return out;
}

// The name and message go on the wire; kept is the message expected after reading. what becomes
// the test's name suffix, so it has to be unique and made of letters, digits and underscores.
struct MessageCase {
    const char* what;
    std::string name;
    std::string message;
    std::string kept;
};

class ExceptionMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ExceptionMessageTest, KeepsTheMessageWithoutNamePrefixAndTrimmed) {
    const MessageCase& c = GetParam();
    // Flag 0 makes this a complete chain of one record. The code 60 and the trace are filler that
    // this test doesn't check.
    const std::string bytes = encodeRecords({{60, c.name, c.message, "trace", 0}});
    WireReader reader(bytes.data(), bytes.size());
    ServerException e;
    ASSERT_TRUE(ReadServerException(reader, e));
    EXPECT_EQ(e.message, c.kept);
    // The prefix is taken off the message only; the name itself must survive.
    EXPECT_EQ(e.name, c.name);
    // Nothing may be left over, because on a real connection the next byte would be the following
    // packet's code.
    EXPECT_EQ(reader.remaining(), 0u);
}

// The prefix goes only when the message starts with this record's own name followed by a colon,
// and it goes once. "E:E: twice" loses the first "E:" and stays "E: twice", where repeated removal
// would leave "twice". A message with nothing but the prefix and blanks becomes empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionMessageTest,
    ::testing::Values(
        MessageCase{"name_prefix_and_blanks_removed", "DB::Exception", "DB::Exception: Table x doesn't exist. ",
                    "Table x doesn't exist."},
        MessageCase{"no_prefix_only_trimmed", "DB::Exception", "  \tplain message\n", "plain message"},
        MessageCase{"prefix_without_colon_kept", "DB::Exception", "DB::Exception is odd", "DB::Exception is odd"},
        MessageCase{"prefix_inside_kept", "DB::Exception", "see DB::Exception: x", "see DB::Exception: x"},
        MessageCase{"prefix_only_gives_empty", "DB::Exception", "DB::Exception:   ", ""},
        MessageCase{"empty_message", "DB::Exception", "", ""},
        MessageCase{"other_name_not_removed", "DB::NetException", "DB::Exception: x", "DB::Exception: x"},
        MessageCase{"removed_once_only", "E", "E:E: twice", "E: twice"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.what); });

TEST(ServerExceptionTest, FieldsAndNestedListInWireOrder) {
    // The smallest 32-bit value checks that the sign survives. It is written as a subtraction
    // because 2147483648 doesn't fit in an int, so negating that literal would not give an int.
    const std::string bytes = encodeRecords({{-2147483647 - 1, "Outer", "Outer: top", "outer trace", 1},
                                             {81, "Mid", "Mid: middle", "mid trace", 1},
                                             {0, "Inner", "inner", "", 0}});
    WireReader reader(bytes.data(), bytes.size());
    ServerException e;
    ASSERT_TRUE(ReadServerException(reader, e));
    EXPECT_EQ(e.code, -2147483647 - 1);
    EXPECT_EQ(e.message, "top");
    EXPECT_EQ(e.stackTrace, "outer trace");
    // The chain is flattened: both followers land side by side in the outer exception's list, in
    // wire order, although Mid's own flag is what announces Inner.
    ASSERT_EQ(e.nested.size(), 2u);
    EXPECT_EQ(e.nested[0].code, 81);
    // Nested messages lose their name prefix as well: "Mid: middle" is read as "middle".
    EXPECT_EQ(e.nested[0].message, "middle");
    EXPECT_EQ(e.nested[1].name, "Inner");
    EXPECT_TRUE(e.nested[1].nested.empty());
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ServerExceptionTest, FlagOtherThanZeroOrOneIsMalformed) {
    // 2 is the first value past the valid ones. 0x80 and 0xff have the top bit set, so a reader
    // that took the flag for a variable-length integer would ask for more bytes instead of
    // rejecting it.
    for (std::uint8_t flag : {std::uint8_t{2}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
        const std::string bytes = encodeRecords({{1, "N", "m", "s", flag}});
        WireReader reader(bytes.data(), bytes.size());
        ServerException e;
        // The cast prints the flag as a number; a std::uint8_t would be streamed as a character.
        EXPECT_FALSE(ReadServerException(reader, e)) << int(flag);
        EXPECT_EQ(reader.Status(), ReadStatus::malformed) << int(flag);
    }
    // A bad flag on a nested record too.
    const std::string nested = encodeRecords({{1, "N", "m", "s", 1}, {2, "M", "m", "s", 7}});
    WireReader reader(nested.data(), nested.size());
    ServerException e;
    EXPECT_FALSE(ReadServerException(reader, e));
    EXPECT_EQ(reader.Status(), ReadStatus::malformed);
}

TEST(ServerExceptionTest, EveryCutShortPrefixNeedsMore) {
    const std::string bytes = encodeRecords({{5, "Name", "Name: msg", "stack", 1}, {6, "N2", "m2", "s2", 0}});
    // Tries each length from 0 to one byte short of the whole. One of the cuts falls exactly
    // between the two records, where the first is complete but its flag 1 promises another, so
    // even there the reader must not report success.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        // A new reader for each length keeps the status of one cut from leaking into the next.
        WireReader reader(bytes.data(), n);
        ServerException e;
        EXPECT_FALSE(ReadServerException(reader, e)) << n;
        // needMore, not malformed: the bytes so far are valid, and a caller can retry once more
        // have arrived.
        EXPECT_EQ(reader.Status(), ReadStatus::needMore) << n;
    }
}

TEST(ServerExceptionTest, HugeStringLengthIsMalformedNotAwaited) {
    std::string bytes;
    WireWriter w(bytes);
    // A valid code comes first, so that the length of the name is what fails.
    w.Fixed(std::int32_t{1});
    // The bytes end right after this length, so a plain bounds check would report needMore and a
    // caller would wait for a terabyte that never comes.
    w.VarUInt(std::uint64_t{1} << 40);  // a name "length" far beyond any buffer
    WireReader reader(bytes.data(), bytes.size());
    ServerException e;
    EXPECT_FALSE(ReadServerException(reader, e));
    EXPECT_EQ(reader.Status(), ReadStatus::malformed);
}

// fields is the number of integers a server of that revision puts into a Progress body.
struct ProgressCase {
    const char* what;
    std::uint64_t revision;
    std::size_t fields;
};

class ProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressTest, ReadsTheFieldsOfTheRevisionAndNoMore) {
    const ProgressCase& c = GetParam();
    std::string bytes;
    WireWriter w(bytes);
    // The values differ, so swapped fields would show. Each of 1000 to 1005 takes two bytes as a
    // variable-length integer, which the cut at the end of this test relies on.
    for (std::size_t i = 0; i < c.fields; ++i) w.VarUInt(1000 + i);
    w.Byte(0x04);  // the next packet's code must be left unread
    WireReader reader(bytes.data(), bytes.size());
    Progress p;
    ASSERT_TRUE(ReadProgress(reader, c.revision, p));
    EXPECT_EQ(reader.remaining(), 1u);
    EXPECT_EQ(p.rows, 1000u);
    EXPECT_EQ(p.bytes, 1001u);
    EXPECT_EQ(p.totalRows, 1002u);
    // A field the revision doesn't have must read as 0. With 5 fields the two written counters are
    // 1003 and 1004 and elapsedNs stays 0.
    EXPECT_EQ(p.writtenRows, c.fields > 3 ? 1003u : 0u);
    EXPECT_EQ(p.writtenBytes, c.fields > 4 ? 1004u : 0u);
    EXPECT_EQ(p.elapsedNs, c.fields > 5 ? 1005u : 0u);

    // Dropping two bytes removes the next packet's code and the second half of the last field.
    // With 3 fields the 7 bytes become 5, and totalRows is left with one byte of two.
    WireReader cut(bytes.data(), bytes.size() - 2);  // last field cut short
    Progress ignored;
    EXPECT_FALSE(ReadProgress(cut, c.revision, ignored));
    EXPECT_EQ(cut.Status(), ReadStatus::needMore);
}

// The revisions sit on the boundaries: 54420 already has five fields, 54459 still has five, and
// 54460 is the first with six.
INSTANTIATE_TEST_SUITE_P(Revisions, ProgressTest,
                         ::testing::Values(ProgressCase{"old_server_54412", 54412, 3},
                                           ProgressCase{"written_from_54420", 54420, 5},
                                           ProgressCase{"just_below_elapsed_54459", 54459, 5},
                                           ProgressCase{"elapsed_from_54460", 54460, 6}),
                         [](const ::testing::TestParamInfo<ProgressCase>& info) {
                             return std::string(info.param.what);
                         });

// The three booleans say which optional fields the server of that revision sends after the fixed
// part.
struct HelloCase {
    const char* what;
    std::uint64_t revision;
    bool timeZone;
    bool displayName;
    bool patch;
};

class ServerHelloTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(ServerHelloTest, FieldsFollowTheServersRevision) {
    const HelloCase& c = GetParam();
    std::string bytes;
    WireWriter w(bytes);
    w.String("ClickHouse");
    w.VarUInt(18);
    w.VarUInt(16);
    // The revision comes before the optional fields, so the reader knows by then which of them to
    // expect.
    w.VarUInt(c.revision);
    if (c.timeZone) w.String("Etc/UTC");
    if (c.displayName) w.String("vm");
    if (c.patch) w.VarUInt(1);
    w.Byte(0x7f);  // not part of the hello
    WireReader reader(bytes.data(), bytes.size());
    ServerInfo info;
    ASSERT_TRUE(ReadServerHello(reader, info));
    EXPECT_EQ(reader.remaining(), 1u);
    EXPECT_EQ(info.name, "ClickHouse");
    EXPECT_EQ(info.versionMajor, 18u);
    EXPECT_EQ(info.versionMinor, 16u);
    EXPECT_EQ(info.revision, c.revision);
    // A field that wasn't sent leaves an empty string.
    EXPECT_EQ(info.timeZone, c.timeZone ? "Etc/UTC" : "");
    EXPECT_EQ(info.displayName, c.displayName ? "vm" : "");
    // Before the patch number was sent, the revision stands in for it: the 54372 case expects
    // versionPatch 54372, the 54401 case expects 1.
    EXPECT_EQ(info.versionPatch, c.patch ? 1u : c.revision);
}

// Three cases sit on the first revision of a new field, so a threshold set one too high would
// leave that field unread and fail the count of remaining bytes.
INSTANTIATE_TEST_SUITE_P(Revisions, ServerHelloTest,
                         ::testing::Values(HelloCase{"minimum_54032", 54032, false, false, false},
                                           HelloCase{"time_zone_from_54058", 54058, true, false, false},
                                           HelloCase{"display_name_from_54372", 54372, true, true, false},
                                           HelloCase{"patch_from_54401", 54401, true, true, true},
                                           HelloCase{"debian_18_16_54412", 54412, true, true, true}),
                         [](const ::testing::TestParamInfo<HelloCase>& info) { return std::string(info.param.what); });

TEST(ClientHelloTest, ExactBytes) {
    std::string bytes;
    WireWriter w(bytes);
    WriteClientHello(w, "quorvane", "default", "");
    std::string expected;
    // Appended as a char, because a literal that starts with a zero byte would count as an empty C
    // string and add nothing.
    expected += '\x00';
    // One byte is enough for the length only below 128; ClientNameTest asserts that bound.
    expected += static_cast<char>(ClientName().size());
    expected += ClientName();
    expected += "\x02\x24";          // 2.36
    // Seven bits at a time, lowest first: 54460 is 60 + 41 * 128 + 3 * 16384. The first two groups
    // carry the continuation bit, giving 0xbc and 0xa9, and then comes 3.
    expected += "\xbc\xa9\x03";      // 54460
    expected += "\x08quorvane";
    // The literal is split because d and e are hex digits and would otherwise be read as part of
    // the escape.
    expected += "\x07" "default";
    expected += '\x00';              // empty password
    EXPECT_EQ(bytes, expected);
}

TEST(ClientNameTest, NamesItselfWithVersionRuntimeAndSystem) {
    const std::string& name = ClientName();
    // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
    // scan the rest.
    EXPECT_EQ(name.rfind("quorvane-native 2.36.0 (", 0), 0u) << name;
    EXPECT_EQ(name.back(), ')') << name;
    EXPECT_NE(name.find("; "), std::string::npos) << name;  // runtime; system
    ASSERT_LT(name.size(), 128u);  // one length byte in the hello test above
}

struct ZoneCase {
    const char* what;
    std::string name;
    bool known;
};

class TimeZoneTest : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(TimeZoneTest, OnlyZonesOfTheDatabase) {
    // Looks in the system's own zone files, so the machine that runs the tests needs them
    // installed at this path.
    EXPECT_EQ(IsKnownTimeZone(GetParam().name, "/usr/share/zoneinfo"), GetParam().known) << GetParam().name;
}

// Existing on disk isn't enough: Europe is a directory, zone.tab is a table, and "Etc/../UTC"
// would resolve to a real zone file, yet all three are refused. The name with the embedded zero
// byte is built with its length, 9, since a C string would end after the valid "Etc/UTC".
INSTANTIATE_TEST_SUITE_P(
    Names, TimeZoneTest,
    ::testing::Values(ZoneCase{"etc_utc", "Etc/UTC", true}, ZoneCase{"utc", "UTC", true},
                      ZoneCase{"europe_berlin", "Europe/Berlin", true},
                      ZoneCase{"three_parts", "America/Argentina/Buenos_Aires", true},
                      ZoneCase{"with_plus_minus", "Etc/GMT+5", true}, ZoneCase{"empty", "", false},
                      ZoneCase{"unknown_zone", "Mars/Olympus_Mons", false},
                      ZoneCase{"directory_is_no_zone", "Europe", false},
                      ZoneCase{"table_file_is_no_zone", "zone.tab", false},
                      ZoneCase{"parent_escape", "../../../etc/passwd", false},
                      ZoneCase{"dot_component", "Etc/./UTC", false}, ZoneCase{"dotdot_inside", "Etc/../UTC", false},
                      ZoneCase{"absolute_path", "/etc/passwd", false}, ZoneCase{"trailing_slash", "Etc/UTC/", false},
                      ZoneCase{"double_slash", "Etc//UTC", false}, ZoneCase{"space", "Etc/ UTC", false},
                      ZoneCase{"backslash", "Etc\\UTC", false},
                      ZoneCase{"embedded_nul", std::string("Etc/UTC\0x", 9), false},
                      ZoneCase{"too_long", std::string(300, 'A'), false}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace clickhouse
