#include "platform/clickhouse/server/raw_block.h"

#include "platform/clickhouse/columns/encode.h"
#include "platform/clickhouse/columns/type.h"
#include "platform/clickhouse/protocol.h"

#include <fmt/format.h>

namespace clickhouse {

namespace {

using columns::Type;
using columns::TypeKind;

// The placeholder result of a read that ran out or hit garbage; the reader's status
// is what the caller looks at.
Error cutShort() { return Error(Errc::malformedPacket, "block cut short or malformed"); }

Error malformed(WireReader& reader, std::string_view why) {
    reader.Malformed();
    return Error(Errc::malformedPacket, std::string(why));
}

Result<void> skipValues(const Type& type, std::uint64_t rows, WireReader& reader, const RawBlockLimits& limits);

Result<void> skipPrefix(const Type& type, WireReader& reader) {
    switch (type.kind) {
        case TypeKind::lowCardinality: {
            std::uint64_t version = 0;
            if (!reader.Fixed(version)) return cutShort();
            if (version != columns::lowCardinalityKeysVersion) {
                return malformed(reader, "unknown LowCardinality key version");
            }
            return {};
        }
        case TypeKind::nullable:
        case TypeKind::simpleAggregateFunction: return skipPrefix(*type.nested, reader);
        default: return {};
    }
}

Result<void> skipFixed(std::size_t width, std::uint64_t rows, WireReader& reader) {
    if (width != 0 && rows > reader.remaining() / width) {
        // Not all there yet: ask for more without computing an overflowing size.
        reader.Skip(reader.remaining() + 1);
        return cutShort();
    }
    if (!reader.Skip(rows * width)) return cutShort();
    return {};
}

// Granules of a LowCardinality column, each with its flags, its own keys and a run of
// indexes into them, until the block's rows are covered.
Result<void> skipLowCardinality(const Type& type, std::uint64_t rows, WireReader& reader,
                                const RawBlockLimits& limits) {
    const Type& keys = columns::ValueType(*type.nested);
    constexpr std::uint64_t knownFlags = columns::lowCardinalityIndexWidthMask | columns::lowCardinalityGlobalDictionary |
                                         columns::lowCardinalityAdditionalKeys |
                                         columns::lowCardinalityUpdateDictionary;
    while (rows > 0) {
        std::uint64_t flags = 0;
        if (!reader.Fixed(flags)) return cutShort();
        const std::uint64_t width = flags & columns::lowCardinalityIndexWidthMask;
        if (width > columns::lowCardinalityIndexUInt64 || (flags & columns::lowCardinalityGlobalDictionary) != 0 ||
            (flags & columns::lowCardinalityAdditionalKeys) == 0 || (flags & ~knownFlags) != 0) {
            return malformed(reader, "LowCardinality flags that cannot be measured");
        }
        std::uint64_t dictionary = 0;
        if (!reader.Fixed(dictionary)) return cutShort();
        if (dictionary > limits.maxRows) return malformed(reader, "LowCardinality dictionary too large");
        if (Result<void> r = skipValues(keys, dictionary, reader, limits); !r) return r;
        std::uint64_t count = 0;
        if (!reader.Fixed(count)) return cutShort();
        if (count == 0 || count > rows) return malformed(reader, "LowCardinality index count does not fit the block");
        if (Result<void> r = skipFixed(std::size_t{1} << width, count, reader); !r) return r;
        rows -= count;
    }
    return {};
}

Result<void> skipValues(const Type& type, std::uint64_t rows, WireReader& reader, const RawBlockLimits& limits) {
    switch (type.kind) {
        case TypeKind::string:
            for (std::uint64_t i = 0; i < rows; ++i) {
                if (!reader.SkipString()) return cutShort();
            }
            return {};
        case TypeKind::nullable:
            if (Result<void> r = skipFixed(1, rows, reader); !r) return r;
            return skipValues(*type.nested, rows, reader, limits);
        case TypeKind::simpleAggregateFunction: return skipValues(*type.nested, rows, reader, limits);
        case TypeKind::lowCardinality: return skipLowCardinality(type, rows, reader, limits);
        default: {
            const std::size_t width = columns::FixedWidth(type);
            if (width == 0) return Error(Errc::unsupportedType, "a column whose values cannot be measured");
            return skipFixed(width, rows, reader);
        }
    }
}

Result<void> readBlockInfo(WireReader& reader, RawBlock& block) {
    bool seenOverflows = false;
    bool seenBucket = false;
    for (;;) {
        std::uint64_t field = 0;
        if (!reader.VarUInt(field)) return cutShort();
        if (field == columns::block_info::end) return {};
        if (field == columns::block_info::isOverflows && !seenOverflows) {
            if (!reader.Fixed(block.isOverflows)) return cutShort();
            seenOverflows = true;
        } else if (field == columns::block_info::bucketNumber && !seenBucket) {
            if (!reader.Fixed(block.bucketNumber)) return cutShort();
            seenBucket = true;
        } else {
            return malformed(reader, fmt::format("unknown block info field {}", field));
        }
    }
}

void writeBlockStart(WireWriter& writer, std::uint8_t isOverflows, std::int32_t bucket, std::uint64_t columnCount,
                     std::uint64_t rows) {
    writer.VarUInt(columns::block_info::isOverflows);
    writer.Byte(isOverflows);
    writer.VarUInt(columns::block_info::bucketNumber);
    writer.Fixed(bucket);
    writer.VarUInt(columns::block_info::end);
    writer.VarUInt(columnCount);
    writer.VarUInt(rows);
}

void writeColumnStart(WireWriter& writer, std::string_view name, std::string_view type, std::uint64_t revision) {
    writer.String(name);
    writer.String(type);
    if (revision >= revision::withCustomSerialization) writer.Byte(0);
}

}  // namespace

Result<RawBlock> ReadRawBlock(WireReader& reader, std::uint64_t revision, const RawBlockLimits& limits) {
    RawBlock block;
    if (Result<void> r = readBlockInfo(reader, block); !r) return r.error();
    std::uint64_t columnCount = 0;
    if (!reader.VarUInt(columnCount) || !reader.VarUInt(block.rows)) return cutShort();
    if (columnCount > limits.maxColumns) return malformed(reader, fmt::format("block claims {} columns", columnCount));
    if (block.rows > limits.maxRows) return malformed(reader, fmt::format("block claims {} rows", block.rows));
    block.columns.reserve(columnCount);
    for (std::uint64_t i = 0; i < columnCount; ++i) {
        RawColumn column;
        if (!reader.StringView(column.name) || !reader.StringView(column.typeName)) return cutShort();
        if (revision >= revision::withCustomSerialization) {
            std::uint8_t custom = 0;
            if (!reader.Fixed(custom)) return cutShort();
            if (custom != 0) {
                return Error(Errc::unsupportedType, fmt::format("column {} has a custom serialisation", column.name));
            }
        }
        Result<Type> type = columns::ParseType(column.typeName);
        if (!type) return type.error();
        // Measure the data on the reader, then take the same bytes through a copy of it
        // made where the data began.
        WireReader atData = reader;
        if (block.rows > 0) {
            if (Result<void> r = skipPrefix(*type, reader); !r) return r.error();
            if (Result<void> r = skipValues(*type, block.rows, reader, limits); !r) return r.error();
        }
        if (!atData.Bytes(reader.Position() - atData.Position(), column.data)) return cutShort();
        block.columns.push_back(column);
    }
    return block;
}

void WriteRawBlock(WireWriter& writer, const RawBlock& block, std::uint64_t revision) {
    writeBlockStart(writer, block.isOverflows, block.bucketNumber, block.columns.size(), block.rows);
    for (const RawColumn& column : block.columns) {
        writeColumnStart(writer, column.name, column.typeName, revision);
        writer.Bytes(std::string_view(reinterpret_cast<const char*>(column.data.data()), column.data.size()));
    }
}

void WriteHeaderBlock(WireWriter& writer, std::span<const columns::Column> columns, std::uint64_t revision) {
    columns::WriteBlockStart(writer, columns.size(), 0);
    for (const columns::Column& column : columns) writeColumnStart(writer, column.name, column.typeName, revision);
}

}  // namespace clickhouse
