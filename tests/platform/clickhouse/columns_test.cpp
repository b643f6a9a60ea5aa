/*
 * Checks how ClickHouse column types are parsed, how one value is encoded for each, and how blocks
 * from the server are read, mostly from tables of cases. Type names pass through ParseType and are
 * compared as text made by Describe. Values pass through EncodeOneRow, and the bytes, wrapped into
 * a block, must be read back by SkipBlock. Server blocks are put together by BlockBuilder and
 * given to ReadHeaderBlock or SkipBlock, where the reader's status speaks for the bytes and the
 * result for their content. The tables copy constants defined above them, so that order has to
 * stay.
 */
#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/columns/encode.h"
#include "platform/clickhouse/columns/type.h"
#include "platform/clickhouse/protocol.h"
#include "platform/clickhouse/wire.h"
#include "tests/support/hex_bytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace clickhouse::columns {
namespace {

using namespace std::literals;
using testsupport::Bytes;
using testsupport::Hex;

// Serves for hex text as well as for type names. Repeat("ff ", 16) stands for sixteen bytes once
// Bytes has read it, the blank being only a separator.
std::string Repeat(std::string_view hex, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += hex;
    return out;
}

// The whole-text description the parse table compares against.
std::string Describe(const Type& type) {
    // Indexed by the number of the kind, so the names have to stand in the order of the first
    // sixteen kinds of TypeKind. A new kind needs either a case of its own in the switch or its
    // place in this list.
    static constexpr const char* plainNames[] = {
        "Int8",    "Int16",   "Int32",   "Int64",   "Int128",  "Int256", "UInt8", "UInt16",
        "UInt32",  "UInt64",  "UInt128", "UInt256", "Float32", "Float64", "Bool", "String",
    };
    switch (type.kind) {
        case TypeKind::fixedString: return fmt::format("FixedString[{}]", type.length);
        case TypeKind::date: return "Date";
        case TypeKind::date32: return "Date32";
        case TypeKind::uuid: return "UUID";
        case TypeKind::ipv4: return "IPv4";
        case TypeKind::ipv6: return "IPv6";
        // The width is part of the text because the precision decides it: up to 9 digits take 4
        // bytes, up to 18 take 8, up to 38 take 16 and up to 76 take 32. Decimal(10, 2) therefore
        // reads Decimal[10,2/8B].
        case TypeKind::decimal: return fmt::format("Decimal[{},{}/{}B]", type.precision, type.scale, FixedWidth(type));
        // The brackets are written even without a zone, so a plain DateTime reads "DateTime[]" and
        // a zone that appeared from nowhere would show.
        case TypeKind::dateTime: return fmt::format("DateTime[{}]", type.timeZone);
        case TypeKind::dateTime64: return fmt::format("DateTime64[{},{}]", type.precision, type.timeZone);
        case TypeKind::enum8:
        case TypeKind::enum16: {
            std::string out = type.kind == TypeKind::enum8 ? "Enum8[" : "Enum16[";
            // The angle brackets mark where a name begins and ends, since names may hold commas,
            // parentheses and tabs: 'a(' = 1 becomes <a(>=1; and cannot be mixed up with the text
            // around it.
            for (const EnumMember& m : type.members) out += fmt::format("<{}>={};", m.name, m.number);
            return out + "]";
        }
        // The wrappers describe the type inside by calling Describe again, so the nesting can be
        // read off the text: LowCardinality(Nullable(String)) gives
        // LowCardinality[Nullable[String/0B]].
        case TypeKind::nullable: return "Nullable[" + Describe(*type.nested) + "]";
        case TypeKind::lowCardinality: return "LowCardinality[" + Describe(*type.nested) + "]";
        case TypeKind::simpleAggregateFunction:
            return "SimpleAggregateFunction[<" + type.function + ">," + Describe(*type.nested) + "]";
        // Plain types show their width in bytes next to the name, so a right name with a wrong
        // width fails too. String has no fixed width and shows 0.
        default: return fmt::format("{}/{}B", plainNames[static_cast<int>(type.kind)], FixedWidth(type));
    }
}

// ---------------------------------------------------------------------------------------
// Type names

struct ParseCase {
    // Passed to SCOPED_TRACE, so that a failure names its row of the table.
    const char* what;
    // A std::string and not a literal, because the rows on nesting put their names together with
    // Repeat.
    std::string name;
    std::optional<std::string> description;  // nullopt: unsupportedType
};

// Never given a value: the empty optional under a name that reads well in the table. It has to be
// defined above the table, since the objects of a file are initialised from top to bottom and the
// rows copy it.
const std::optional<std::string> unsupportedType;

// Limits are pinned from both sides: DateTime64(9) is taken and DateTime64(10) refused, Decimal
// takes 76 digits and not 77, Enum16 takes -32768 and not 32768. Escapes in enum names are undone,
// so both a backslash and a doubled quote leave a single quote in the name. The arguments of an
// aggregate function belong to its name, hence <quantiles(0.5, 0.9)> with its comma. Three nested
// wrappers are accepted and twenty refused; the exact limit between them is not fixed here.
const ParseCase parseCases[] = {
    {"plain integer", "Int64", "Int64/8B"},
    {"blanks around the name", "  UInt8 \n", "UInt8/1B"},
    {"names are case-sensitive", "int64", unsupportedType},
    {"the log block's types", "UInt32", "UInt32/4B"},
    {"bool", "Bool", "Bool/1B"},
    {"wide integer", "UInt256", "UInt256/32B"},
    {"date-time without a zone", "DateTime", "DateTime[]"},
    {"date-time with a zone", "DateTime('Europe/Berlin')", "DateTime[Europe/Berlin]"},
    {"date-time with an offset zone", "DateTime('Etc/GMT+5')", "DateTime[Etc/GMT+5]"},
    {"zone that climbs out of the zone directory", "DateTime('../../etc/passwd')", unsupportedType},
    {"absolute zone path", "DateTime('/etc/localtime')", unsupportedType},
    {"empty zone", "DateTime('')", unsupportedType},
    {"zone not quoted", "DateTime(UTC)", unsupportedType},
    {"date-time64 with precision and zone", "DateTime64(3, 'UTC')", "DateTime64[3,UTC]"},
    {"date-time64 with precision only", "DateTime64(9)", "DateTime64[9,]"},
    {"date-time64 precision above nine", "DateTime64(10)", unsupportedType},
    {"date-time64 without precision", "DateTime64", unsupportedType},
    {"decimal in 64 bits", "Decimal(10, 2)", "Decimal[10,2/8B]"},
    {"decimal in 32 bits", "Decimal(9, 9)", "Decimal[9,9/4B]"},
    {"decimal in 128 bits", "Decimal(38, 5)", "Decimal[38,5/16B]"},
    {"decimal in 256 bits", "Decimal(76,0)", "Decimal[76,0/32B]"},
    {"decimal without scale", "Decimal(5)", "Decimal[5,0/4B]"},
    {"decimal scale above precision", "Decimal(5, 6)", unsupportedType},
    {"decimal precision above 76", "Decimal(77, 0)", unsupportedType},
    {"decimal precision zero", "Decimal(0, 0)", unsupportedType},
    {"Decimal32 fixes the precision", "Decimal32(3)", "Decimal[9,3/4B]"},
    {"Decimal64", "Decimal64(18)", "Decimal[18,18/8B]"},
    {"Decimal128", "Decimal128(1)", "Decimal[38,1/16B]"},
    {"Decimal256", "Decimal256(76)", "Decimal[76,76/32B]"},
    {"Decimal64 scale above its precision", "Decimal64(19)", unsupportedType},
    {"fixed string", "FixedString(16)", "FixedString[16]"},
    {"fixed string of zero bytes", "FixedString(0)", unsupportedType},
    {"fixed string without length", "FixedString()", unsupportedType},
    {"fixed string with a negative length", "FixedString(-1)", unsupportedType},
    {"enum8", "Enum8('GET' = 1, 'POST' = 2)", "Enum8[<GET>=1;<POST>=2;]"},
    {"enum8 of the profile events block", "Enum8('increment' = 1, 'gauge' = 2)", "Enum8[<increment>=1;<gauge>=2;]"},
    {"enum names with escaped quote and backslash", R"(Enum8('a\'b' = 1, 'c\\d' = -2))", R"(Enum8[<a'b>=1;<c\d>=-2;])"},
    {"enum name with a doubled quote", "Enum8('it''s' = 1)", "Enum8[<it's>=1;]"},
    {"enum name with a hex escape and a tab", R"(Enum8('\x41\t' = 1))", "Enum8[<A\t>=1;]"},
    {"enum names holding parentheses and commas", "Enum8('a(' = 1, 'b,)' = 2)", "Enum8[<a(>=1;<b,)>=2;]"},
    {"enum8 number out of range", "Enum8('a' = 128)", unsupportedType},
    {"enum16 lowest number", "Enum16('a' = -32768)", "Enum16[<a>=-32768;]"},
    {"enum16 number out of range", "Enum16('a' = 32768)", unsupportedType},
    {"enum duplicate name", "Enum8('a' = 1, 'a' = 2)", unsupportedType},
    {"enum duplicate number", "Enum8('a' = 1, 'b' = 1)", unsupportedType},
    {"enum name unterminated", "Enum8('a = 1)", unsupportedType},
    {"enum without numbers", "Enum8('a', 'b')", unsupportedType},
    {"nullable", "Nullable(Int32)", "Nullable[Int32/4B]"},
    {"low cardinality of nullable, with blanks", "LowCardinality( Nullable( String ) )",
     "LowCardinality[Nullable[String/0B]]"},
    {"nullable inside nullable", "Nullable(Nullable(Int8))", unsupportedType},
    {"low cardinality inside nullable", "Nullable(LowCardinality(String))", unsupportedType},
    {"low cardinality inside low cardinality", "LowCardinality(LowCardinality(String))", unsupportedType},
    {"simple aggregate function", "SimpleAggregateFunction(anyLast, Nullable(String))",
     "SimpleAggregateFunction[<anyLast>,Nullable[String/0B]]"},
    {"simple aggregate function with parameters", "SimpleAggregateFunction(quantiles(0.5, 0.9), Float64)",
     "SimpleAggregateFunction[<quantiles(0.5, 0.9)>,Float64/8B]"},
    {"simple aggregate function of a low cardinality", "SimpleAggregateFunction(max, LowCardinality(String))",
     "SimpleAggregateFunction[<max>,LowCardinality[String/0B]]"},
    {"simple aggregate function without a type", "SimpleAggregateFunction(sum)", unsupportedType},
    {"arrays are not supported", "Array(String)", unsupportedType},
    {"maps are not supported", "Map(String, UInt64)", unsupportedType},
    {"tuples are not supported", "Tuple(Int8, String)", unsupportedType},
    {"unknown type", "Nothing", unsupportedType},
    {"arguments to a plain type", "Int64(3)", unsupportedType},
    {"text after the type", "Int64)", unsupportedType},
    {"missing closing parenthesis", "Nullable(Int64", unsupportedType},
    {"empty name", "", unsupportedType},
    {"nesting within the limit", Repeat("SimpleAggregateFunction(f, ", 3) + "Int8" + std::string(3, ')'),
     "SimpleAggregateFunction[<f>,SimpleAggregateFunction[<f>,SimpleAggregateFunction[<f>,Int8/1B]]]"},
    {"nesting beyond the limit", Repeat("SimpleAggregateFunction(f, ", 20) + "Int8" + std::string(20, ')'),
     unsupportedType},
};

TEST(ColumnTypeNames, ParseAsTheServerWritesThem) {
    for (const ParseCase& c : parseCases) {
        SCOPED_TRACE(c.what);
        const Result<Type> type = ParseType(c.name);
        if (!c.description) {
            // Stops when a name was wrongly accepted, since type.error() below would have no error
            // to give. The message shows what the name was taken for. As an ASSERT it ends the
            // test, so the rows after it are not run.
            ASSERT_FALSE(type.has_value()) << Describe(*type);
            EXPECT_TRUE(type.error().Is(Errc::unsupportedType)) << type.error().Message();
            continue;
        }
        // gtest evaluates the streamed part only on failure, so error() is not called on a good
        // result.
        ASSERT_TRUE(type.has_value()) << type.error().Message();
        EXPECT_EQ(Describe(*type), *c.description);
    }
}

// ---------------------------------------------------------------------------------------
// Conversions: one table for every column type the header may bring.

struct ConversionCase {
    const char* what;
    // Parsed by ParseType before the value is tried, so it must be a valid type name even in rows
    // that expect a refusal.
    std::string type;
    // Rows pass either a 64-bit integer or a string view. Both are written with their type, as in
    // std::int64_t{1} and "1"sv, so that no implicit conversion picks the kind.
    Value value;
    // The hex covers the column's data alone. The name, the type and the serialisation byte in
    // front of it are added by OneRowBlock.
    std::optional<std::string> bytes;  // hex of the one-row column data; nullopt: refused
};

// Works like unsupportedType above, but stands for a value turned down with Errc::valueRefused by
// a type that did parse.
const std::optional<std::string> refused;
// Sent once at the start of a low-cardinality column, however many granules follow.
const std::string lcPrefix = "01 00 00 00 00 00 00 00";         // key-serialisation version 1
// Read as a little-endian 64-bit number this is 0x600. The lowest byte gives the index width, 0
// for one byte, and the bits 0x200 and 0x400 are the two flags.
const std::string lcFlags = "00 06 00 00 00 00 00 00";          // UInt8 indexes, additional keys, update
// A count of one in 64 bits. A single value sends this as its number of indexes, after the keys.
// GET as LowCardinality(String) has two keys, the empty default and GET, and index 1. With
// Nullable inside, one more key stands in front, which makes three keys and index 2.
const std::string u64one = "01 00 00 00 00 00 00 00";

// Long enough to need a second length byte: 300 is 2 * 128 + 44, so the varint is 44 with the
// continuation bit set, ac, followed by 02.
const std::string longText(300, 'x');

// Integers keep their low bytes: 65537 is 0x10001, so Int16 gets 01 00, and 258 is 0x102, so Enum8
// sees 2, which is POST. Dates count days: 2024-02-29 is day 19782 or 0x4d46, sent as 46 4d.
// Decimals are scaled to whole numbers: 123.45 with two places is 12345 or 0x3039, sent as 39 30
// 00 00, while 1.234 is refused because a digit would be lost and 1.230 is taken because none is.
// DateTime64 differs in this: it cuts .1239 to .123 without complaint.
const ConversionCase conversionCases[] = {
    // Integers: cut to width, two's complement, no range test.
    {"Int8 keeps the low byte", "Int8", std::int64_t{0x1ff}, "ff"},
    {"Int8 of -128", "Int8", std::int64_t{-128}, "80"},
    {"Int16 wraps", "Int16", std::int64_t{65537}, "01 00"},
    {"Int32 of 2^32+5 is 5", "Int32", std::int64_t{4294967301}, "05 00 00 00"},
    {"Int64 as is", "Int64", std::int64_t{-2}, "fe ff ff ff ff ff ff ff"},
    {"Int64 zero", "Int64", std::int64_t{0}, "00 00 00 00 00 00 00 00"},
    {"UInt8 of -1 is 255", "UInt8", std::int64_t{-1}, "ff"},
    {"UInt16 of -1", "UInt16", std::int64_t{-1}, "ff ff"},
    {"UInt32 of 2^32+7", "UInt32", std::int64_t{4294967303}, "07 00 00 00"},
    {"UInt64 of -1 is the largest", "UInt64", std::int64_t{-1}, "ff ff ff ff ff ff ff ff"},
    {"Int128 sign-extends", "Int128", std::int64_t{-1}, Repeat("ff ", 16)},
    {"UInt256 of 1", "UInt256", std::int64_t{1}, "01 " + Repeat("00 ", 31)},
    {"Int64 refuses a string", "Int64", "12"sv, refused},
    {"UInt8 refuses a string", "UInt8", ""sv, refused},
    // Floats: the nearest value.
    {"Float32 of 1", "Float32", std::int64_t{1}, "00 00 80 3f"},
    {"Float32 of 2^24+1 rounds to 2^24", "Float32", std::int64_t{16777217}, "00 00 80 4b"},
    {"Float64 of -1", "Float64", std::int64_t{-1}, "00 00 00 00 00 00 f0 bf"},
    {"Float64 of 2^53+1 rounds to 2^53", "Float64", std::int64_t{9007199254740993}, "00 00 00 00 00 00 40 43"},
    {"Float32 refuses a string", "Float32", "1.5"sv, refused},
    // Enums: low bits for an integer, the name for a string.
    {"Enum8 by number", "Enum8('GET' = 1, 'POST' = 2, 'neg' = -1)", std::int64_t{2}, "02"},
    {"Enum8 by the low 8 bits", "Enum8('GET' = 1, 'POST' = 2, 'neg' = -1)", std::int64_t{258}, "02"},
    {"Enum8 low bits of 255 are -1", "Enum8('GET' = 1, 'POST' = 2, 'neg' = -1)", std::int64_t{255}, "ff"},
    {"Enum8 refuses a number that is no member", "Enum8('GET' = 1, 'POST' = 2)", std::int64_t{3}, refused},
    {"Enum8 by name", "Enum8('GET' = 1, 'POST' = 2)", "POST"sv, "02"},
    {"Enum8 refuses a name that is no member", "Enum8('GET' = 1, 'POST' = 2)", "PUT"sv, refused},
    {"Enum8 names are case-sensitive", "Enum8('GET' = 1, 'POST' = 2)", "post"sv, refused},
    {"Enum8 name with an escaped quote", R"(Enum8('a\'b' = 1, 'c\\d' = 2))", "a'b"sv, "01"},
    {"Enum8 name with an escaped backslash", R"(Enum8('a\'b' = 1, 'c\\d' = 2))", R"(c\d)"sv, "02"},
    {"Enum16 by number", "Enum16('a' = 1000, 'b' = -2)", std::int64_t{1000}, "e8 03"},
    {"Enum16 by the low 16 bits", "Enum16('a' = 1000, 'b' = -2)", std::int64_t{65536 + 1000}, "e8 03"},
    {"Enum16 by name", "Enum16('a' = 1000, 'b' = -2)", "b"sv, "fe ff"},
    {"Enum16 refuses a number that is no member", "Enum16('a' = 1000)", std::int64_t{1}, refused},
    // Bool takes neither kind.
    {"Bool refuses an integer", "Bool", std::int64_t{1}, refused},
    {"Bool refuses a string", "Bool", "true"sv, refused},
    // Strings: the bytes as received.
    {"String empty", "String", ""sv, "00"},
    {"String bytes", "String", "GET"sv, "03 47 45 54"},
    {"String with a NUL byte", "String", "a\0b"sv, "03 61 00 62"},
    {"String multi-byte UTF-8", "String", "\xc3\xa9"sv, "02 c3 a9"},
    {"String of 300 bytes has a two-byte length", "String", std::string_view(longText),
     "ac 02 " + Repeat("78 ", 300)},
    {"String refuses an integer", "String", std::int64_t{1}, refused},
    {"FixedString of its length", "FixedString(3)", "GET"sv, "47 45 54"},
    {"FixedString zero-padded", "FixedString(3)", "GE"sv, "47 45 00"},
    {"FixedString empty", "FixedString(3)", ""sv, "00 00 00"},
    {"FixedString refuses a longer string", "FixedString(3)", "PATCH"sv, refused},
    {"FixedString refuses an integer", "FixedString(3)", std::int64_t{1}, refused},
    // Dates: days since 1970-01-01; an offset does not move the day.
    {"Date epoch", "Date", "1970-01-01"sv, "00 00"},
    {"Date leap day", "Date", "2024-02-29"sv, "46 4d"},
    {"Date with a positive offset", "Date", "2024-02-29 +05:00"sv, "46 4d"},
    {"Date with a negative offset", "Date", "2024-02-29 -23:59"sv, "46 4d"},
    {"Date last day", "Date", "2149-06-06"sv, "ff ff"},
    {"Date after the last day", "Date", "2149-06-07"sv, refused},
    {"Date before the epoch", "Date", "1969-12-31"sv, refused},
    {"Date refuses a day the month lacks", "Date", "2024-02-30"sv, refused},
    {"Date refuses a leap day of a common year", "Date", "2023-02-29"sv, refused},
    {"Date refuses month 13", "Date", "2024-13-01"sv, refused},
    {"Date refuses one-digit fields", "Date", "2024-2-29"sv, refused},
    {"Date refuses an offset of 24 hours", "Date", "2024-02-29 +24:00"sv, refused},
    {"Date refuses an offset without sign", "Date", "2024-02-29 05:00"sv, refused},
    {"Date refuses a trailing blank", "Date", "2024-02-29 "sv, refused},
    {"Date refuses a time", "Date", "2024-02-29 10:00:00"sv, refused},
    {"Date refuses an integer", "Date", std::int64_t{19782}, refused},
    {"Date32 first day", "Date32", "1900-01-01"sv, "21 9c ff ff"},
    {"Date32 last day", "Date32", "2299-12-31"sv, "d1 d6 01 00"},
    {"Date32 the day after the epoch", "Date32", "1970-01-02 +01:00"sv, "01 00 00 00"},
    {"Date32 before its range", "Date32", "1899-12-31"sv, refused},
    {"Date32 refuses an integer", "Date32", std::int64_t{1}, refused},
    // Date-times: seconds since the epoch; the local zone (Europe/Berlin here) without offset.
    {"DateTime epoch with offset", "DateTime", "1970-01-01 00:00:00 +00:00"sv, "00 00 00 00"},
    {"DateTime with a half-hour offset", "DateTime", "2024-01-02 03:04:05 +01:30"sv, "0d 68 93 65"},
    {"DateTime local summer time", "DateTime", "2024-07-01 12:00:00"sv, "20 7e 82 66"},
    {"DateTime local, zone argument ignored", "DateTime('Asia/Tokyo')", "2024-07-01 12:00:00"sv, "20 7e 82 66"},
    {"DateTime last second", "DateTime", "2106-02-07 06:28:15 +00:00"sv, "ff ff ff ff"},
    {"DateTime after the last second", "DateTime", "2106-02-07 06:28:16 +00:00"sv, refused},
    {"DateTime before the epoch", "DateTime", "1969-12-31 23:59:59 +00:00"sv, refused},
    {"DateTime refuses a local time the clock skips", "DateTime", "2024-03-31 02:30:00"sv, refused},
    {"DateTime refuses hour 24", "DateTime", "2024-01-01 24:00:00"sv, refused},
    {"DateTime refuses second 60", "DateTime", "2024-01-01 23:59:60"sv, refused},
    {"DateTime refuses a fraction", "DateTime", "2024-01-01 12:00:00.5"sv, refused},
    {"DateTime refuses a date alone", "DateTime", "2024-01-01"sv, refused},
    {"DateTime refuses a T separator", "DateTime", "2024-01-01T12:00:00"sv, refused},
    {"DateTime refuses an integer", "DateTime", std::int64_t{1704159245}, refused},
    {"DateTime64(3) with fraction", "DateTime64(3, 'UTC')", "2024-01-02 03:04:05.123 +00:00"sv, "03 d9 20 c8 8c 01 00 00"},
    {"DateTime64(3) cuts digits beyond its precision", "DateTime64(3)", "2024-01-02 03:04:05.1239 +00:00"sv,
     "03 d9 20 c8 8c 01 00 00"},
    {"DateTime64(3) takes nine fraction digits", "DateTime64(3)", "2024-01-02 03:04:05.123999999 +00:00"sv,
     "03 d9 20 c8 8c 01 00 00"},
    {"DateTime64(3) refuses ten fraction digits", "DateTime64(3)", "2024-01-02 03:04:05.1234567890 +00:00"sv, refused},
    {"DateTime64(3) without fraction", "DateTime64(3)", "2024-01-02 03:04:05 +00:00"sv, "88 d8 20 c8 8c 01 00 00"},
    {"DateTime64(3) refuses a bare point", "DateTime64(3)", "2024-01-02 03:04:05. +00:00"sv, refused},
    {"DateTime64(0) drops the fraction", "DateTime64(0)", "2024-01-02 03:04:05.9 +00:00"sv, "25 7d 93 65 00 00 00 00"},
    {"DateTime64 before 1970", "DateTime64(3)", "1900-01-01 00:00:00 +00:00"sv, "00 dc 01 ae fd fd ff ff"},
    {"DateTime64 before its range", "DateTime64(3)", "1899-12-31 23:59:59 +00:00"sv, refused},
    {"DateTime64(6) local with a microsecond", "DateTime64(6, 'Europe/Berlin')", "2024-07-01 12:00:00.000001"sv,
     "01 c8 03 a9 2c 1c 06 00"},
    {"DateTime64(9) largest tick", "DateTime64(9)", "2262-04-11 23:47:16.854775807 +00:00"sv,
     "ff ff ff ff ff ff ff 7f"},
    {"DateTime64(9) beyond 64 bits", "DateTime64(9)", "2262-04-11 23:47:16.854775808 +00:00"sv, refused},
    {"DateTime64 refuses an integer", "DateTime64(3)", std::int64_t{0}, refused},
    // UUID: each half byte-reversed.
    {"UUID", "UUID", "61f0c404-5cb3-11e7-907b-a6006ad3dba0"sv, "e7 11 b3 5c 04 c4 f0 61 a0 db d3 6a 00 a6 7b 90"},
    {"UUID upper case", "UUID", "61F0C404-5CB3-11E7-907B-A6006AD3DBA0"sv,
     "e7 11 b3 5c 04 c4 f0 61 a0 db d3 6a 00 a6 7b 90"},
    {"UUID refuses a missing dash", "UUID", "61f0c4045cb3-11e7-907b-a6006ad3dba0"sv, refused},
    {"UUID refuses a non-hex digit", "UUID", "61f0c404-5cb3-11e7-907b-a6006ad3dbag"sv, refused},
    {"UUID refuses an integer", "UUID", std::int64_t{1}, refused},
    // Decimals: the value times 10^S in the width of P.
    {"Decimal(9,2)", "Decimal(9, 2)", "123.45"sv, "39 30 00 00"},
    {"Decimal(9,2) negative", "Decimal(9, 2)", "-1.5"sv, "6a ff ff ff"},
    {"Decimal(9,2) all integer digits", "Decimal(9, 2)", "1234567.89"sv, "15 cd 5b 07"},
    {"Decimal(9,2) refuses too many integer digits", "Decimal(9, 2)", "12345678.9"sv, refused},
    {"Decimal(9,2) refuses a lost digit", "Decimal(9, 2)", "1.234"sv, refused},
    {"Decimal(9,2) takes trailing zeros", "Decimal(9, 2)", "1.230"sv, "7b 00 00 00"},
    {"Decimal(9,2) leading zeros do not count", "Decimal(9, 2)", "0000001.00"sv, "64 00 00 00"},
    {"Decimal(9,2) plus sign", "Decimal(9, 2)", "+0.01"sv, "01 00 00 00"},
    {"Decimal(9,2) minus zero", "Decimal(9, 2)", "-0"sv, "00 00 00 00"},
    {"Decimal refuses a bare point", "Decimal(9, 2)", "1."sv, refused},
    {"Decimal refuses a missing integer part", "Decimal(9, 2)", ".5"sv, refused},
    {"Decimal refuses an exponent", "Decimal(9, 2)", "1e3"sv, refused},
    {"Decimal refuses words", "Decimal(9, 2)", "abc"sv, refused},
    {"Decimal32 alias", "Decimal32(2)", "1"sv, "64 00 00 00"},
    {"Decimal(18,4) in 64 bits", "Decimal(18, 4)", "-0.0001"sv, "ff ff ff ff ff ff ff ff"},
    {"Decimal(38,0) in 128 bits", "Decimal(38, 0)", "-1"sv, Repeat("ff ", 16)},
    {"Decimal256 76 nines", "Decimal256(0)", std::string_view("9999999999999999999999999999999999999999999999999999999999999999999999999999"),
     "ff ff ff ff ff ff ff ff ff 0f 95 71 f1 a5 75 77 79 29 65 e8 ab b4 64 07 b5 15 99 11 a7 cc 1b 16"},
    {"Decimal256 refuses 77 digits", "Decimal256(0)",
     std::string_view("10000000000000000000000000000000000000000000000000000000000000000000000000000"), refused},
    {"Decimal refuses an integer", "Decimal(9, 2)", std::int64_t{1}, refused},
    // IP addresses.
    {"IPv4", "IPv4", "1.2.3.4"sv, "04 03 02 01"},
    {"IPv4 broadcast", "IPv4", "255.255.255.255"sv, "ff ff ff ff"},
    {"IPv4 refuses a part above 255", "IPv4", "256.1.1.1"sv, refused},
    {"IPv4 refuses a leading zero", "IPv4", "01.2.3.4"sv, refused},
    {"IPv4 refuses three parts", "IPv4", "1.2.3"sv, refused},
    {"IPv4 refuses five parts", "IPv4", "1.2.3.4.5"sv, refused},
    {"IPv4 refuses an integer", "IPv4", std::int64_t{16909060}, refused},
    {"IPv6 loopback", "IPv6", "::1"sv, Repeat("00 ", 15) + "01"},
    {"IPv6 compressed", "IPv6", "2001:db8::ff00:42:8329"sv, "20 01 0d b8 00 00 00 00 00 00 ff 00 00 42 83 29"},
    {"IPv6 with embedded IPv4", "IPv6", "::ffff:1.2.3.4"sv, Repeat("00 ", 10) + "ff ff 01 02 03 04"},
    {"IPv6 refuses an IPv4 address", "IPv6", "1.2.3.4"sv, refused},
    {"IPv6 refuses a bad digit", "IPv6", "::g"sv, refused},
    {"IPv6 refuses an integer", "IPv6", std::int64_t{1}, refused},
    // Wrappers: as the type inside; never null.
    {"Nullable(Int32)", "Nullable(Int32)", std::int64_t{5}, "00 05 00 00 00"},
    {"Nullable(String)", "Nullable(String)", "ab"sv, "00 02 61 62"},
    {"Nullable(FixedString) refuses as FixedString", "Nullable(FixedString(2))", "abc"sv, refused},
    {"Nullable(Date) refuses an integer", "Nullable(Date)", std::int64_t{1}, refused},
    {"LowCardinality(String)", "LowCardinality(String)", "GET"sv,
     lcPrefix + lcFlags + "02 00 00 00 00 00 00 00" + "00" + "03 47 45 54" + u64one + "01"},
    {"LowCardinality(Nullable(String))", "LowCardinality(Nullable(String))", "x"sv,
     lcPrefix + lcFlags + "03 00 00 00 00 00 00 00" + "00 00" + "01 78" + u64one + "02"},
    {"LowCardinality(FixedString(2))", "LowCardinality(FixedString(2))", "a"sv,
     lcPrefix + lcFlags + "02 00 00 00 00 00 00 00" + "00 00" + "61 00" + u64one + "01"},
    {"LowCardinality(UInt8) cuts like UInt8", "LowCardinality(UInt8)", std::int64_t{-1},
     lcPrefix + lcFlags + "02 00 00 00 00 00 00 00" + "00" + "ff" + u64one + "01"},
    {"LowCardinality(String) refuses an integer", "LowCardinality(String)", std::int64_t{1}, refused},
    {"SimpleAggregateFunction of Int64", "SimpleAggregateFunction(anyLast, Int64)", std::int64_t{-1},
     Repeat("ff ", 8)},
    {"SimpleAggregateFunction of Nullable(UInt8)", "SimpleAggregateFunction(sum, Nullable(UInt8))", std::int64_t{256},
     "00 00"},
    {"SimpleAggregateFunction of LowCardinality", "SimpleAggregateFunction(max, LowCardinality(String))", "a"sv,
     lcPrefix + lcFlags + "02 00 00 00 00 00 00 00" + "00" + "01 61" + u64one + "01"},
    {"SimpleAggregateFunction refuses as the type inside", "SimpleAggregateFunction(max, String)", std::int64_t{1},
     refused},
};

// Wraps one encoded column into a one-row block, as the insert sends it.
std::string OneRowBlock(std::string_view typeName, std::string_view columnData, std::uint64_t revision) {
    std::string out;
    WireWriter w(out);
    // The arguments are the number of columns and then of rows, here one of each.
    WriteBlockStart(w, 1, 1);
    w.String("c");
    w.String(typeName);
    // The byte exists only from this revision on, and 0 stands for the default serialisation. One
    // byte too many or too few here would shift all the data behind it.
    if (revision >= revision::withCustomSerialization) w.Byte(0);
    w.Bytes(columnData);
    return out;
}

// Holds the zone the table's numbers depend on. In Berlin 2024-07-01 12:00:00 is summer time, so
// it is 10:00:00 UTC or 1719828000 seconds, sent as 20 7e 82 66. 02:30:00 on 2024-03-31 is refused
// because the clocks there go from 02:00 straight to 03:00. In another zone such rows would fail.
class ColumnConversions : public ::testing::Test {
protected:
    // Wall-clock texts without an offset are read in the process's zone: pin it.
    static void SetUpTestSuite() {
        // The pointer leads into the environment, which setenv may change, so the text is copied
        // before TZ is set.
        const char* old = std::getenv("TZ");
        savedZone_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", "Europe/Berlin", 1);
        // The C library keeps the zone in state of its own; tzset makes it read TZ again.
        tzset();
    }
    static void TearDownTestSuite() {
        // A variable that was not set has to be removed again and not set to an empty text:
        // without TZ the system's own zone applies, while any value overrides it. Tests that run
        // later in the process then find the zone as it was.
        if (savedZone_) {
            setenv("TZ", savedZone_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Static because set-up and tear-down of the suite run without a fixture object. The optional
    // tells a variable that was not set from one that was empty.
    static inline std::optional<std::string> savedZone_;
};

// A row passes through up to three steps: its type is parsed, its value is encoded, and an
// accepted value is read back as part of a block. Refused rows end after the second step.
TEST_F(ColumnConversions, EveryColumnTypeTakesOrRefusesAsTheTableSays) {
    for (const ConversionCase& c : conversionCases) {
        SCOPED_TRACE(c.what);
        const Result<Type> type = ParseType(c.type);
        ASSERT_TRUE(type.has_value()) << type.error().Message();
        // Text already in the buffer shows two things: that the encoder appends instead of
        // overwriting, and that it leaves nothing behind when it refuses a value.
        std::string out = "kept";
        const Result<void> r = EncodeOneRow(*type, c.value, out);
        if (!c.bytes) {
            // Offset 4 skips the word "kept", so the message holds just the bytes that should not
            // have been written.
            ASSERT_FALSE(r.has_value()) << Hex(out.substr(4));
            EXPECT_TRUE(r.error().Is(Errc::valueRefused)) << r.error().Message();
            EXPECT_EQ(out, "kept") << "a refusal leaves the buffer as it was";
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        ASSERT_EQ(out.substr(0, 4), "kept");
        // Both sides go through Hex, so the spacing used in the table does not matter and a
        // failure prints readable bytes.
        EXPECT_EQ(Hex(out.substr(4)), Hex(Bytes(*c.bytes)));

        // What the encoder writes, the block reader takes back, byte for byte.
        const std::string block = OneRowBlock(c.type, out.substr(4), clientRevision);
        // The reader is given a pointer and a length, so the block sits in a named variable that
        // outlives it.
        WireReader reader(block.data(), block.size());
        const Result<void> skipped = SkipBlock(reader, clientRevision);
        EXPECT_EQ(reader.Status(), ReadStatus::ok);
        EXPECT_TRUE(skipped.has_value()) << skipped.error().Message();
        // With nothing left over, the reader has counted the same width for the type as the
        // encoder wrote. A difference would otherwise surface only in whatever follows the block.
        EXPECT_EQ(reader.remaining(), 0u);
    }
}

// ---------------------------------------------------------------------------------------
// Blocks the server sends

class BlockBuilder {
public:
    // The counts are written at once, so they have to be known up front. Nothing compares them
    // with the columns added later, which is how the table gets blocks that claim a billion rows
    // and hold none.
    explicit BlockBuilder(std::uint64_t revision, std::uint64_t columns, std::uint64_t rows) : revision_(revision) {
        WireWriter w(out_);
        WriteBlockStart(w, columns, rows);
    }
    // The data has to be encoded already, for as many rows as the constructor was told. A `custom`
    // of 1 is what the rows expecting a refused serialisation pass; it has no effect for a
    // revision that lacks the byte.
    BlockBuilder& Column(std::string_view name, std::string_view type, std::string_view data = {},
                         std::uint8_t custom = 0) {
        // A fresh writer for each call carries on at the end of the same string.
        WireWriter w(out_);
        w.String(name);
        w.String(type);
        if (revision_ >= revision::withCustomSerialization) w.Byte(custom);
        w.Bytes(data);
        return *this;
    }
    BlockBuilder& Raw(std::string_view bytes) {
        out_ += bytes;
        return *this;
    }
    // Returns a copy, so the bytes stay valid after the builder, which in the tables is a
    // temporary, has gone.
    std::string Bytes() const { return out_; }

private:
    std::uint64_t revision_;
    std::string out_;
};

// Column data for strings is each value in turn, its length in front: "vm" and "q" become 02 76 6d
// 01 71. The number of values has to equal the block's rows.
std::string Strings(std::initializer_list<std::string_view> values) {
    std::string out;
    WireWriter w(out);
    for (std::string_view v : values) w.String(v);
    return out;
}

// T is named at each call because it sets the width on the wire: Fixed<std::uint32_t>({5, 6})
// gives the eight bytes 05 00 00 00 06 00 00 00.
template <class T>
std::string Fixed(std::initializer_list<T> values) {
    std::string out;
    WireWriter w(out);
    for (T v : values) w.Fixed(v);
    return out;
}

// A revision at which each column carries the serialisation byte after its type.
constexpr std::uint64_t modern = 54460;
// A revision from before that byte. The builder leaves it out, and a reader that expected it would
// swallow the first byte of the data.
constexpr std::uint64_t old = 54412;

// A log block of two rows, as servers send them with the Log packet.
std::string LogBlock(std::uint64_t revision) {
    // Blocks are stored column by column, so each list holds the two rows' values of one column.
    // All eight columns need exactly two values, or the reader loses its place.
    return BlockBuilder(revision, 8, 2)
        .Column("event_time", "DateTime", Fixed<std::uint32_t>({1700000000, 1700000001}))
        .Column("event_time_microseconds", "UInt32", Fixed<std::uint32_t>({5, 6}))
        .Column("host_name", "String", Strings({"vm", "vm"}))
        .Column("query_id", "String", Strings({"q", "q"}))
        .Column("thread_id", "UInt64", Fixed<std::uint64_t>({77, 78}))
        .Column("priority", "Int8", Fixed<std::int8_t>({6, 7}))
        .Column("source", "String", Strings({"executeQuery", "MemoryTracker"}))
        .Column("text", "String", Strings({"(from 127.0.0.1:5555) INSERT INTO endpoints FORMAT Native", "Peak"}))
        .Bytes();
}

// A profile events block of two rows; older servers send UInt64 values.
std::string ProfileEventsBlock(std::uint64_t revision, std::string_view valueType) {
    // The values are written as Int64 whatever the type is called. 1 and 4096 have the same eight
    // bytes signed or unsigned, so the two variants differ in the type name alone.
    return BlockBuilder(revision, 6, 2)
        .Column("host_name", "String", Strings({"vm", "vm"}))
        .Column("current_time", "DateTime", Fixed<std::uint32_t>({1700000000, 1700000000}))
        .Column("thread_id", "UInt64", Fixed<std::uint64_t>({0, 0}))
        .Column("type", "Enum8('increment' = 1, 'gauge' = 2)", Fixed<std::int8_t>({1, 2}))
        .Column("name", "String", Strings({"InsertedRows", "MemoryTrackerUsage"}))
        .Column("value", valueType, Fixed<std::int64_t>({1, 4096}))
        .Bytes();
}

std::string LowCardinalityColumn(std::initializer_list<std::string_view> granules) {
    // The key version comes once, then the granules. Each is given as hex in the order flags,
    // number of keys, keys, number of indexes, indexes.
    std::string out = Bytes(lcPrefix);
    for (std::string_view g : granules) out += Bytes(g);
    return out;
}

// needMore and malformed are judged by the reader's status alone. The two refusals are judged by
// the returned error, with the status still ok, because the bytes themselves were readable.
enum class Expect { ok, needMore, malformed, refusedHeader, unsupportedType };

struct BlockCase {
    const char* what;
    // The two calls differ in their limits: a header may claim up to a billion rows, a skipped
    // block up to a million. One row more gives refusedHeader for the first and malformed for the
    // second.
    bool header;  // ReadHeaderBlock, else SkipBlock
    // Has to be the revision the bytes were built for, or the reader would look for the
    // serialisation byte where there is none, or miss it where there is one.
    std::uint64_t revision;
    std::string bytes;
    Expect expect;
};

// In the two-granule row the first granule brings two keys, the empty string and a, with the
// one-byte indexes 1 and 0. The second begins with 01, which makes its single index two bytes
// wide; together they fill three rows. Sizes are treated differently: a string length of
// 4294967295 is malformed at once, while a column count of 2^63 - 1 is just waited for. A varint
// of eleven bytes is malformed because ten are enough for 64 bits.
const BlockCase blockCases[] = {
    {"the empty header of an old server", true, old, Bytes("01 00 02 ff ff ff ff 00 00 00"), Expect::ok},
    {"a header of six columns without rows", true, modern,
     BlockBuilder(modern, 2, 0).Column("timestamp", "Int64").Column("service", "String").Bytes(), Expect::ok},
    {"a header without the custom-serialisation byte before its revision", true, old,
     BlockBuilder(old, 2, 0).Column("timestamp", "Int64").Column("service", "LowCardinality(String)").Bytes(),
     Expect::ok},
    {"a header whose rows are decoded and dropped", true, modern,
     BlockBuilder(modern, 1, 2).Column("n", "Int64", Fixed<std::int64_t>({1, 2})).Bytes(), Expect::ok},
    {"a header with the custom-serialisation flag", true, modern,
     BlockBuilder(modern, 1, 0).Column("timestamp", "Int64", {}, 1).Bytes(), Expect::refusedHeader},
    {"a header claiming more than a billion rows", true, modern,
     BlockBuilder(modern, 1, 1'000'000'001).Column("timestamp", "Int64").Bytes(), Expect::refusedHeader},
    {"a header claiming a billion rows is waited for", true, modern,
     BlockBuilder(modern, 1, 1'000'000'000).Column("timestamp", "Int64").Bytes(), Expect::needMore},
    {"a header with an unsupported type", true, modern,
     BlockBuilder(modern, 2, 0).Column("timestamp", "Int64").Column("tags", "Array(String)").Bytes(),
     Expect::unsupportedType},
    {"a header with a malformed type name", true, modern, BlockBuilder(modern, 1, 0).Column("a", "Enum8('a' = 1").Bytes(),
     Expect::unsupportedType},
    {"a log block", false, modern, LogBlock(modern), Expect::ok},
    {"a log block of an old server", false, old, LogBlock(old), Expect::ok},
    {"a profile events block with Int64 values", false, modern, ProfileEventsBlock(modern, "Int64"), Expect::ok},
    {"a profile events block with UInt64 values", false, modern, ProfileEventsBlock(modern, "UInt64"), Expect::ok},
    {"an empty data block", false, modern, Bytes("01 00 02 ff ff ff ff 00 00 00"), Expect::ok},
    {"block info fields in the other order", false, modern, Bytes("02 ff ff ff ff 01 00 00 00 00"), Expect::ok},
    {"an unknown block info field", false, modern, Bytes("01 00 03 00 00 00 00"), Expect::malformed},
    {"a repeated block info field", false, modern, Bytes("01 00 01 00 00 00 00"), Expect::malformed},
    {"a nullable column", false, modern,
     BlockBuilder(modern, 1, 2).Column("n", "Nullable(String)", Bytes("01 00") + Strings({"", "x"})).Bytes(),
     Expect::ok},
    {"a low-cardinality column in two granules", false, modern,
     BlockBuilder(modern, 1, 3)
         .Column("m", "LowCardinality(String)",
                 LowCardinalityColumn({lcFlags + "02 00 00 00 00 00 00 00 00 01 61" + "02 00 00 00 00 00 00 00 01 00",
                                       "01 06 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 62" +
                                           u64one + "00 00"}))
         .Bytes(),
     Expect::ok},
    {"a low-cardinality column with an unknown key version", false, modern,
     BlockBuilder(modern, 1, 1)
         .Column("m", "LowCardinality(String)",
                 Bytes("02 00 00 00 00 00 00 00" + lcFlags + "01 00 00 00 00 00 00 00 00" + u64one + "00"))
         .Bytes(),
     Expect::malformed},
    {"a low-cardinality index outside its dictionary", false, modern,
     BlockBuilder(modern, 1, 1)
         .Column("m", "LowCardinality(String)", LowCardinalityColumn({lcFlags + "01 00 00 00 00 00 00 00 00" + u64one + "01"}))
         .Bytes(),
     Expect::malformed},
    {"a low-cardinality granule with more indexes than rows", false, modern,
     BlockBuilder(modern, 1, 1)
         .Column("m", "LowCardinality(String)",
                 LowCardinalityColumn({lcFlags + "01 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00"}))
         .Bytes(),
     Expect::malformed},
    {"a low-cardinality granule of a global dictionary", false, modern,
     BlockBuilder(modern, 1, 1)
         .Column("m", "LowCardinality(String)",
                 LowCardinalityColumn({"00 01 00 00 00 00 00 00" + u64one + "00"}))
         .Bytes(),
     Expect::malformed},
    {"a skipped block with a custom serialisation", false, modern,
     BlockBuilder(modern, 1, 0).Column("v", "UInt64", {}, 1).Bytes(), Expect::unsupportedType},
    {"a skipped block with an unsupported type", false, modern,
     BlockBuilder(modern, 1, 0).Column("v", "Map(String, UInt64)").Bytes(), Expect::unsupportedType},
    {"a skipped block claiming more rows than its limit", false, modern,
     BlockBuilder(modern, 1, 1'000'001).Column("v", "UInt8").Bytes(), Expect::malformed},
    {"a skipped block of a million rows is waited for", false, modern,
     BlockBuilder(modern, 1, 1'000'000).Column("v", "UInt64").Bytes(), Expect::needMore},
    {"a huge string length", false, modern,
     BlockBuilder(modern, 1, 1).Column("s", "String", Bytes("ff ff ff ff 0f")).Bytes(), Expect::malformed},
    {"a huge column count is read only as far as the bytes go", false, modern,
     Bytes("01 00 02 ff ff ff ff 00 ff ff ff ff ff ff ff ff 7f 00"), Expect::needMore},
    {"a varint of eleven bytes", false, modern,
     Bytes("01 00 02 ff ff ff ff 00 ff ff ff ff ff ff ff ff ff ff 01"), Expect::malformed},
};

TEST(NativeBlocks, DecodeWhatTheServerSendsAndRefuseTheRest) {
    for (const BlockCase& c : blockCases) {
        SCOPED_TRACE(c.what);
        WireReader reader(c.bytes.data(), c.bytes.size());
        // Starts as a success, so a header that was read without error leaves it that way.
        Result<void> r;
        if (c.header) {
            Result<Block> block = ReadHeaderBlock(reader, c.revision);
            // Only the error is carried over and the block is dropped, so that both calls can be
            // judged by the same switch.
            if (!block) r = block.error();
        } else {
            r = SkipBlock(reader, c.revision);
        }
        switch (c.expect) {
            case Expect::ok:
                EXPECT_EQ(reader.Status(), ReadStatus::ok);
                EXPECT_TRUE(r.has_value()) << r.error().Message();
                // An accepted block has to be used up to its last byte, or the rest would be taken
                // for the start of what comes next on the connection.
                EXPECT_EQ(reader.remaining(), 0u);
                break;
            // The result is not looked at here or in the malformed case: once the bytes run out or
            // make no sense, the status alone counts.
            case Expect::needMore: EXPECT_EQ(reader.Status(), ReadStatus::needMore); break;
            case Expect::malformed: EXPECT_EQ(reader.Status(), ReadStatus::malformed); break;
            case Expect::refusedHeader:
            case Expect::unsupportedType:
                // The status must be ok first, which shows that the refusal comes from the content
                // and not from bytes that are missing or broken.
                ASSERT_EQ(reader.Status(), ReadStatus::ok);
                ASSERT_FALSE(r.has_value());
                // Both refusals share these lines and differ only in the code they expect, so one
                // cannot pass for the other.
                EXPECT_TRUE(r.error().Is(c.expect == Expect::refusedHeader ? Errc::refusedHeader : Errc::unsupportedType))
                    << r.error().Message();
                break;
        }
    }
}

// A block may arrive in pieces, so at each possible break the reader has to ask for more. Taking a
// prefix for malformed would turn a slow delivery into an error, and taking it for complete would
// lose data.
TEST(NativeBlocks, EveryCutOfAValidBlockWaitsForMore) {
    // Three layouts: plain columns at a modern revision, an enum column at an old one without the
    // serialisation byte, and a low-cardinality column whose three rows use the indexes 2, 1 and
    // 0.
    const std::pair<std::uint64_t, std::string> blocks[] = {
        {modern, LogBlock(modern)},
        {old, ProfileEventsBlock(old, "UInt64")},
        {modern,
         BlockBuilder(modern, 1, 3)
             .Column("m", "LowCardinality(Nullable(String))",
                     LowCardinalityColumn(
                         {lcFlags + "03 00 00 00 00 00 00 00 00 00 01 61" + "03 00 00 00 00 00 00 00 02 01 00"}))
             .Bytes()},
    };
    for (const auto& [revision, block] : blocks) {
        // Runs from no bytes at all up to and including the full length, the one cut that has to
        // succeed.
        for (std::size_t cut = 0; cut <= block.size(); ++cut) {
            SCOPED_TRACE(cut);
            WireReader reader(block.data(), cut);
            const Result<void> r = SkipBlock(reader, revision);
            if (cut == block.size()) {
                EXPECT_EQ(reader.Status(), ReadStatus::ok);
                EXPECT_TRUE(r.has_value());
            } else {
                // Only the status is compared, since the result has no say while bytes are
                // missing.
                EXPECT_EQ(reader.Status(), ReadStatus::needMore);
            }
        }
    }
}

TEST(NativeBlocks, HeaderKeepsNamesAndTypesInServerOrder) {
    // The columns are not in alphabetical order, so a reader that sorted them would fail below.
    // With zero rows no column has data, and the next name follows directly on the serialisation
    // byte.
    const std::string bytes = BlockBuilder(modern, 3, 0)
                                  .Column("timestamp", "Int64")
                                  .Column("service", "LowCardinality(String)")
                                  .Column("method", "Enum8('GET' = 1)")
                                  .Bytes();
    WireReader reader(bytes.data(), bytes.size());
    const Result<Block> block = ReadHeaderBlock(reader, modern);
    ASSERT_TRUE(block.has_value()) << block.error().Message();
    // An ASSERT, because the lines below index the columns 0 to 2.
    ASSERT_EQ(block->columns.size(), 3u);
    EXPECT_EQ(block->rows, 0u);
    EXPECT_EQ(block->columns[0].name, "timestamp");
    // Both forms are kept: the name as the server wrote it and, checked next, the type parsed from
    // it.
    EXPECT_EQ(block->columns[1].typeName, "LowCardinality(String)");
    EXPECT_EQ(block->columns[1].type.kind, TypeKind::lowCardinality);
    EXPECT_EQ(block->columns[2].name, "method");
    EXPECT_EQ(block->columns[2].type.members.size(), 1u);
}

}  // namespace
}  // namespace clickhouse::columns
