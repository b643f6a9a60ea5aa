#include "platform/clickhouse/server/raw_block.h"

#include "platform/clickhouse/columns/type.h"

#include <fmt/format.h>

namespace clickhouse {

namespace {

// The placeholder result of a read that ran out or hit garbage; the reader's status
// is what the caller looks at.
Error cutShort() { return Error(Errc::malformedPacket, "block cut short or malformed"); }

Error malformed(WireReader& reader, std::string_view why) {
    reader.Malformed();
    return Error(Errc::malformedPacket, std::string(why));
}

}  // namespace

Result<RawBlock> ReadRawBlock(WireReader& reader, std::uint64_t revision, const RawBlockLimits& limits) {
    const Result<columns::BlockStart> start = columns::ReadBlockStart(reader);
    if (!start) return start.error();
    if (start->columns > limits.maxColumns) {
        return malformed(reader, fmt::format("block claims {} columns", start->columns));
    }
    if (start->rows > limits.maxRows) return malformed(reader, fmt::format("block claims {} rows", start->rows));
    RawBlock block;
    block.isOverflows = start->isOverflows;
    block.bucketNumber = start->bucketNumber;
    block.rows = start->rows;
    block.columns.reserve(start->columns);
    // The data is passed on as it came, so only measured: its indexes are the
    // receiver's to judge.
    const columns::SkipLimits skip{.maxDictionaryRows = limits.maxRows, .checkIndexes = false};
    for (std::uint64_t i = 0; i < start->columns; ++i) {
        const Result<columns::ColumnStart> head = columns::ReadColumnStart(reader, revision);
        if (!head) return head.error();
        RawColumn column{head->name, head->typeName, {}};
        if (head->customSerialization) {
            return Error(Errc::unsupportedType, fmt::format("column {} has a custom serialisation", column.name));
        }
        Result<columns::Type> type = columns::ParseType(column.typeName);
        if (!type) return type.error();
        // Measure the data on the reader, then take the same bytes through a copy of it
        // made where the data began.
        WireReader atData = reader;
        if (Result<void> r = columns::SkipColumnData(*type, block.rows, reader, skip); !r) return r.error();
        if (!atData.Bytes(reader.Position() - atData.Position(), column.data)) return cutShort();
        block.columns.push_back(column);
    }
    return block;
}

void WriteRawBlock(WireWriter& writer, const RawBlock& block, std::uint64_t revision) {
    columns::WriteBlockStart(writer, {.isOverflows = block.isOverflows,
                                      .bucketNumber = block.bucketNumber,
                                      .columns = block.columns.size(),
                                      .rows = block.rows});
    for (const RawColumn& column : block.columns) {
        columns::WriteColumnStart(writer, column.name, column.typeName, revision);
        writer.Bytes(std::string_view(reinterpret_cast<const char*>(column.data.data()), column.data.size()));
    }
}

void WriteHeaderBlock(WireWriter& writer, std::span<const columns::Column> columns, std::uint64_t revision) {
    columns::WriteBlockStart(writer, columns.size(), 0);
    for (const columns::Column& column : columns) {
        columns::WriteColumnStart(writer, column.name, column.typeName, revision);
    }
}

}  // namespace clickhouse
