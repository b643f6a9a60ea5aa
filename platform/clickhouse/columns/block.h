#pragma once

// Reading Native blocks from the server: the header block of an insert, whose columns the
// row is converted into, and the blocks that other packets carry (logs, profile events,
// totals, extremes, data), which are decoded only to be dropped.
//
// The readers work on the bytes received so far. When the reader runs out (its status
// is needMore) or finds bytes that can never be valid (malformed), that status is what
// counts and the result holds only a placeholder error; otherwise the result is the
// answer. A block the client cannot decode is an error, never skipped by guessing.

#include "platform/clickhouse/columns/type.h"
#include "platform/clickhouse/error.h"
#include "platform/clickhouse/wire.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace clickhouse::columns {

struct BlockLimits {
    // A header that claims more rows is refused.
    std::uint64_t maxHeaderRows = 1'000'000'000;
    // A block that is only skipped, and one granule's dictionary, may hold at most this
    // many rows; more is taken as a malformed packet rather than waited for.
    std::uint64_t maxSkippedRows = 1'000'000;
};

// The fields of the block info that precede a block's columns.
namespace block_info {
inline constexpr std::uint64_t end = 0;
inline constexpr std::uint64_t isOverflows = 1;
inline constexpr std::uint64_t bucketNumber = 2;
inline constexpr std::int32_t noBucket = -1;
}  // namespace block_info

struct Column {
    std::string name;
    std::string typeName;  // as the server wrote it; sent back with the row
    Type type;
};

struct Block {
    std::uint64_t rows = 0;
    std::vector<Column> columns;
};

// The header block of an insert (after the packet's table name). Refused (refusedHeader)
// when it claims more than maxHeaderRows rows or a column sets the custom-serialisation
// flag (from revision 54454); a column type the client does not support is an
// unsupportedType error. Rows it carries are decoded and dropped.
Result<Block> ReadHeaderBlock(WireReader& reader, std::uint64_t revision, const BlockLimits& limits = {});

// Decodes a block and drops it. Its columns must be of supported types with the
// custom-serialisation flag clear, and it may hold at most maxSkippedRows rows.
Result<void> SkipBlock(WireReader& reader, std::uint64_t revision, const BlockLimits& limits = {});

// The pieces every block is made of, for the readers above and for those that keep a
// block's bytes as they came.

// The block info (each field at most once) and the column and row counts that begin
// every block.
struct BlockStart {
    std::uint8_t isOverflows = 0;
    std::int32_t bucketNumber = block_info::noBucket;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
};
Result<BlockStart> ReadBlockStart(WireReader& reader);
void WriteBlockStart(WireWriter& writer, const BlockStart& start);

// Writes the block info (no overflows, no bucket) and the counts that begin every block
// the client sends.
void WriteBlockStart(WireWriter& writer, std::uint64_t columns, std::uint64_t rows);

// What precedes a column's data: its name, its type as written, and from revision
// 54454 the custom-serialisation flag, under which the data is laid out otherwise.
struct ColumnStart {
    std::string_view name;  // views into the reader's bytes
    std::string_view typeName;
    bool customSerialization = false;
};
Result<ColumnStart> ReadColumnStart(WireReader& reader, std::uint64_t revision);
// Writes the flag clear.
void WriteColumnStart(WireWriter& writer, std::string_view name, std::string_view typeName, std::uint64_t revision);

// How far a column's data is checked while it is only walked over.
struct SkipLimits {
    // One LowCardinality granule's dictionary may hold at most this many keys.
    std::uint64_t maxDictionaryRows = 0;
    // Whether each LowCardinality index must point into its granule's dictionary, or
    // the indexes are only measured.
    bool checkIndexes = true;
};

// Walks over a column's state prefix and the data of its `rows` values (a column of no
// rows has neither), decoding no more than it takes to find where they end.
Result<void> SkipColumnData(const Type& type, std::uint64_t rows, WireReader& reader, const SkipLimits& limits);

}  // namespace clickhouse::columns
