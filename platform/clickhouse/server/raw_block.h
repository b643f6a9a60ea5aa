#pragma once

// Native blocks as a server receives them from a client and passes them on: each
// column's data is kept as the bytes it arrived in, so a block can be written out again
// for another revision (with or without the per-column custom-serialisation byte)
// without decoding a single value. Also the header block a server sends for an insert.
//
// The reader follows the contract of columns/block.h: when the reader runs out
// (needMore) or finds bytes that can never be valid (malformed), its status is what
// counts; otherwise the result is the answer. A column the reader cannot measure (a
// type it does not know, a custom serialisation) is an error, never guessed past.

#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/error.h"
#include "platform/clickhouse/wire.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace clickhouse {

struct RawColumn {
    std::string_view name;
    std::string_view typeName;
    // The column's state prefix and values, exactly as received; empty when the block
    // has no rows.
    std::span<const std::uint8_t> data;
};

// Views into the bytes the block was read from: valid as long as those are.
struct RawBlock {
    std::uint8_t isOverflows = 0;
    std::int32_t bucketNumber = columns::block_info::noBucket;
    std::uint64_t rows = 0;
    std::vector<RawColumn> columns;

    // A block without columns: the end of a stream of blocks.
    bool IsEnd() const noexcept { return columns.empty(); }
};

struct RawBlockLimits {
    // A block that claims more rows is malformed rather than waited for.
    std::uint64_t maxRows = 100'000'000;
    // At most this many columns.
    std::uint64_t maxColumns = 100'000;
};

// Reads a block (after its packet's table name). A column of a type that ParseType
// refuses is unsupportedType, as is a set custom-serialisation flag (from revision
// 54454), whose data layout differs.
Result<RawBlock> ReadRawBlock(WireReader& reader, std::uint64_t revision, const RawBlockLimits& limits = {});

// Writes the block laid out for `revision`: the custom-serialisation byte (0) only
// from 54454, each column's data unchanged.
void WriteRawBlock(WireWriter& writer, const RawBlock& block, std::uint64_t revision);

// A header block: the columns' names and types, no rows.
void WriteHeaderBlock(WireWriter& writer, std::span<const columns::Column> columns, std::uint64_t revision);

}  // namespace clickhouse
