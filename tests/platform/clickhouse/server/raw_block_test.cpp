// Blocks taken apart into per-column bytes and written again for another revision: the
// bytes of every column stay as they came, only the custom-serialisation byte comes or
// goes, and the client side reads the result.

#include "platform/clickhouse/server/raw_block.h"

#include "platform/clickhouse/columns/encode.h"
#include "platform/clickhouse/columns/type.h"
#include "platform/clickhouse/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clickhouse {
namespace {

// Builds blocks by hand as wire bytes, lets ReadRawBlock split them into columns and compares each
// column with the bytes it was built from. blockBytes makes both the input and the expected
// output, so a rewrite for another revision is checked against the same columns laid out for that
// revision. The data of single rows comes from the project's own encoder through oneRow, that of
// the many-row test is written out by hand. Further tests cover cut input, blocks without rows,
// columns that are refused, and the header block of an insert.
struct ColumnBytes {
    std::string name;
    std::string type;
    std::string data;  // prefix and values, for all rows
};

// Writes the start of the block and then, column after column, name, type, the
// custom-serialisation byte where the revision has it, and the data. The data gets no length of
// its own, so a reader must work out its end from the type and the row count.
std::string blockBytes(const std::vector<ColumnBytes>& columnsIn, std::uint64_t rows, std::uint64_t revision) {
    std::string bytes;
    WireWriter writer(bytes);
    columns::WriteBlockStart(writer, columnsIn.size(), rows);
    for (const ColumnBytes& column : columnsIn) {
        writer.String(column.name);
        writer.String(column.type);
        // The name before :: is looked up among namespaces and types only, so this finds the
        // namespace although a parameter is called revision too.
        if (revision >= revision::withCustomSerialization) writer.Byte(0);
        writer.Bytes(column.data);
    }
    return bytes;
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
std::string oneRow(const std::string& type, const Value& value) {
    Result<columns::Type> parsed = columns::ParseType(type);
    EXPECT_TRUE(parsed) << type;
    std::string out;
    EXPECT_TRUE(columns::EncodeOneRow(*parsed, value, out)) << type;
    return out;
}

std::string bytesOf(std::span<const std::uint8_t> span) { return std::string(span.begin(), span.end()); }

// Mixes fixed widths, length-prefixed text, null maps and dictionaries, since the end of each is
// found in a different way. The sv suffix passes the texts as string_view rather than as char
// pointers.
std::vector<ColumnBytes> oneRowOfEachKind() {
    using namespace std::string_view_literals;
    return {
        {"i", "Int64", oneRow("Int64", std::int64_t{-2})},
        {"s", "String", oneRow("String", "text"sv)},
        {"n", "Nullable(String)", oneRow("Nullable(String)", "maybe"sv)},
        {"lc", "LowCardinality(String)", oneRow("LowCardinality(String)", "dict"sv)},
        {"lcn", "LowCardinality(Nullable(String))", oneRow("LowCardinality(Nullable(String))", "x"sv)},
        {"f", "FixedString(3)", oneRow("FixedString(3)", "ab"sv)},
        {"d", "Decimal(18, 2)", oneRow("Decimal(18, 2)", "1.25"sv)},
        {"e", "Enum8('a' = 1)", oneRow("Enum8('a' = 1)", "a"sv)},
    };
}

TEST(RawBlock, KeepsEachColumnsBytesAndWritesThemForTheOtherRevision) {
    const std::vector<ColumnBytes> columnsIn = oneRowOfEachKind();
    struct Case {
        const char* name;
        std::uint64_t from;
        std::uint64_t to;
    };
    // The form for 54412 has no custom-serialisation byte, so these eight columns take eight bytes
    // less there than at 54460. The last case must give back its input unchanged.
    const Case cases[] = {
        {"current client to old server", 54460, 54412},
        {"old client to current server", 54412, 54460},
        {"same revision", 54460, 54460},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = blockBytes(columnsIn, 1, c.from);
        WireReader reader(in.data(), in.size());
        Result<RawBlock> block = ReadRawBlock(reader, c.from);
        ASSERT_TRUE(block) << block.error().Message();
        // A last column measured too short would leave bytes behind here.
        EXPECT_EQ(reader.remaining(), 0u);
        EXPECT_FALSE(block->IsEnd());
        EXPECT_EQ(block->rows, 1u);
        // Fatal, because the loop below indexes block->columns by the size of columnsIn.
        ASSERT_EQ(block->columns.size(), columnsIn.size());
        for (std::size_t i = 0; i < columnsIn.size(); ++i) {
            EXPECT_EQ(block->columns[i].name, columnsIn[i].name);
            EXPECT_EQ(block->columns[i].typeName, columnsIn[i].type);
            EXPECT_EQ(bytesOf(block->columns[i].data), columnsIn[i].data) << columnsIn[i].type;
        }
        std::string out;
        WireWriter writer(out);
        WriteRawBlock(writer, *block, c.to);
        EXPECT_EQ(out, blockBytes(columnsIn, 1, c.to));
        // The client side's own block reader takes it at the target revision.
        WireReader check(out.data(), out.size());
        Result<columns::Block> read = columns::ReadHeaderBlock(check, c.to);
        ASSERT_TRUE(read) << read.error().Message();
        EXPECT_EQ(check.remaining(), 0u);
    }
}

TEST(RawBlock, MeasuresColumnsOfManyRows) {
    std::string strings;
    std::string nullable;
    {
        WireWriter w(strings);
        w.String("");
        w.String("two");
        // A length of 300 no longer fits in one VarUInt byte, so this string takes 2 + 300 bytes.
        // With 1 for the empty string and 4 for "two" the column is 307 bytes long.
        w.String(std::string(300, 'x'));
        WireWriter n(nullable);
        // The null map comes first, one byte per row, then a value for every row, the null one
        // included: 3 + 3 * 4 = 15 bytes. The explicit length is needed because the literal starts
        // with a zero byte.
        n.Bytes(std::string("\x00\x01\x00", 3));
        n.Fixed(std::int32_t{1});
        n.Fixed(std::int32_t{0});
        n.Fixed(std::int32_t{3});
    }
    std::string lowCardinality;
    {
        // Version, then one granule: flags (UInt8 indexes, with keys), three keys, three
        // indexes.
        WireWriter w(lowCardinality);
        w.Fixed(std::uint64_t{1});
        w.Fixed(std::uint64_t{0x600});
        w.Fixed(std::uint64_t{3});
        // Keys are numbered from 0, so the indexes 1, 2, 1 below stand for "a", "b", "a". The
        // column takes 8 bytes each for version, flags and the two counts, 5 for the keys and 3
        // for the indexes, 40 in all.
        w.String("");
        w.String("a");
        w.String("b");
        w.Fixed(std::uint64_t{3});
        w.Bytes(std::string("\x01\x02\x01", 3));
    }
    const std::vector<ColumnBytes> columnsIn = {
        {"s", "String", strings}, {"n", "Nullable(Int32)", nullable}, {"l", "LowCardinality(String)", lowCardinality}};
    const std::string in = blockBytes(columnsIn, 3, 54460);
    WireReader reader(in.data(), in.size());
    Result<RawBlock> block = ReadRawBlock(reader, 54460);
    ASSERT_TRUE(block) << block.error().Message();
    ASSERT_EQ(block->columns.size(), 3u);
    EXPECT_EQ(bytesOf(block->columns[0].data), strings);
    EXPECT_EQ(bytesOf(block->columns[1].data), nullable);
    EXPECT_EQ(bytesOf(block->columns[2].data), lowCardinality);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(RawBlock, EveryCutAsksForMore) {
    const std::string in = blockBytes(oneRowOfEachKind(), 1, 54460);
    // Stops one byte short of the whole block. The result of the read is dropped, as only the
    // reader's status tells a short input from a bad one.
    for (std::size_t n = 0; n < in.size(); ++n) {
        WireReader reader(in.data(), n);
        ReadRawBlock(reader, 54460);
        ASSERT_EQ(reader.Status(), ReadStatus::needMore) << "cut at " << n;
    }
}

TEST(RawBlock, EmptyBlockEndsTheData) {
    // No columns and no rows together mark the end; the header below shows that zero rows alone do
    // not.
    const std::string in = blockBytes({}, 0, 54460);
    WireReader reader(in.data(), in.size());
    Result<RawBlock> block = ReadRawBlock(reader, 54460);
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->IsEnd());
    // Columns but no rows: no data at all, and not the end.
    const std::string header = blockBytes({{"a", "String", ""}}, 0, 54460);
    WireReader headerReader(header.data(), header.size());
    Result<RawBlock> headerBlock = ReadRawBlock(headerReader, 54460);
    ASSERT_TRUE(headerBlock);
    EXPECT_FALSE(headerBlock->IsEnd());
    EXPECT_TRUE(headerBlock->columns[0].data.empty());
}

TEST(RawBlock, RefusesColumnsItCannotMeasure) {
    struct Case {
        const char* name;
        std::string bytes;
        Errc error;
    };
    std::string custom;
    {
        WireWriter w(custom);
        columns::WriteBlockStart(w, 1, 1);
        w.String("s");
        w.String("String");
        w.Byte(1);  // a custom serialisation: another layout
        w.String("v");
    }
    const Case cases[] = {
        {"a custom serialisation", custom, Errc::unsupportedType},
        {"an array column", blockBytes({{"a", "Array(String)", std::string(9, '\0')}}, 1, 54460), Errc::unsupportedType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireReader reader(c.bytes.data(), c.bytes.size());
        Result<RawBlock> block = ReadRawBlock(reader, 54460);
        ASSERT_FALSE(block);
        EXPECT_TRUE(block.error().Is(c.error)) << block.error().Message();
        // The bytes are neither short nor broken, the column is merely unsupported, so the refusal
        // shows in the result and not in the reader's status.
        EXPECT_EQ(reader.Status(), ReadStatus::ok);
    }
    // A row count beyond the limit is malformed rather than waited for.
    const std::string huge = blockBytes({{"i", "Int64", ""}}, 1'000'000'000'000, 54460);
    WireReader reader(huge.data(), huge.size());
    ReadRawBlock(reader, 54460);
    EXPECT_EQ(reader.Status(), ReadStatus::malformed);
}

TEST(HeaderBlock, IsWhatTheClientReadsAsTheInsertsHeader) {
    std::vector<columns::Column> list;
    list.push_back({"timestamp", "Int64", *columns::ParseType("Int64")});
    list.push_back({"method", "LowCardinality(String)", *columns::ParseType("LowCardinality(String)")});
    for (std::uint64_t revision : {std::uint64_t{54460}, std::uint64_t{54412}}) {
        std::string bytes;
        WireWriter writer(bytes);
        WriteHeaderBlock(writer, list, revision);
        // With zero rows even the LowCardinality column has no data, not so much as its version
        // prefix.
        EXPECT_EQ(bytes, blockBytes({{"timestamp", "Int64", ""}, {"method", "LowCardinality(String)", ""}}, 0, revision));
        WireReader reader(bytes.data(), bytes.size());
        Result<columns::Block> block = columns::ReadHeaderBlock(reader, revision);
        ASSERT_TRUE(block);
        EXPECT_EQ(block->columns.size(), 2u);
        EXPECT_EQ(reader.remaining(), 0u);
    }
}

}  // namespace
}  // namespace clickhouse
