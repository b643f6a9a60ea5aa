/*
 * Walks Native blocks through a WireReader, either keeping an insert header's column names and
 * types or dropping everything. Both public block readers go through readBlock, which takes the
 * block start and then, column by column, the column start, the parsed type and the data by way of
 * SkipColumnData. Column data is only measured, never stored. The reader's status travels through
 * all these steps and tells a short read from bytes that are wrong. The write functions put out
 * the same start layouts that the read functions take in.
 */
#include "platform/clickhouse/columns/block.h"

#include "platform/clickhouse/columns/encode.h"
#include "platform/clickhouse/protocol.h"

#include <fmt/format.h>

namespace clickhouse::columns {

namespace {

// What a failed read leaves as the result; the reader's status says what happened.
Error cutShort() { return Error(Errc::malformedPacket, "block cut short or malformed"); }

// Marks the reader before building the error, because callers judge by its status. Errors made
// without this call, such as refusedHeader and unsupportedType, leave the status alone and so
// stand as the answer.
Error malformed(WireReader& reader, std::string_view why) {
    reader.Malformed();
    return Error(Errc::malformedPacket, std::string(why));
}

Result<void> skipData(const Type& type, std::uint64_t rows, WireReader& reader, const SkipLimits& limits);

// The key version comes once per column, ahead of all its granules, so it is read here and not in
// skipLowCardinality. Wrappers add nothing of their own, and other types consume no bytes.
Result<void> skipPrefix(const Type& type, WireReader& reader) {
    switch (type.kind) {
        case TypeKind::lowCardinality: {
            std::uint64_t version = 0;
            if (!reader.Fixed(version)) return cutShort();
            if (version != lowCardinalityKeysVersion) return malformed(reader, "unknown LowCardinality key version");
            return {};
        }
        case TypeKind::nullable:
        case TypeKind::simpleAggregateFunction: return skipPrefix(*type.nested, reader);
        default: return {};
    }
}

Result<void> skipFixed(std::size_t width, std::uint64_t rows, WireReader& reader) {
    // Dividing avoids the overflow that rows * width could hit. With width 8 and 20 bytes
    // remaining the quotient is 2, so 3 rows end here while 2 rows go on to skip 16 bytes. Past
    // this test the product is at most remaining().
    if (width != 0 && rows > reader.remaining() / width) {
        // Not there yet (or never will be): either way it cannot be skipped now, and
        // asking for more this way computes no overflowing size.
        reader.Skip(reader.remaining() + 1);
        return cutShort();
    }
    if (!reader.Skip(rows * width)) return cutShort();
    return {};
}

// `count` indexes of 1 << `width` bytes each into a dictionary of `dictionary` keys.
Result<void> skipIndexes(std::uint64_t width, std::uint64_t count, std::uint64_t dictionary, WireReader& reader,
                         const SkipLimits& limits) {
    // When indexes are only measured, the run is skipped in one step: width 2 means 1 << 2 = 4
    // bytes per index.
    if (!limits.checkIndexes) return skipFixed(std::size_t{1} << width, count, reader);
    // Testing ok() on every turn ends the loop at the first failed read, however large the claimed
    // count is.
    for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
        std::uint64_t index = 0;
        switch (width) {
            case 0: { std::uint8_t v = 0; reader.Fixed(v); index = v; break; }
            case 1: { std::uint16_t v = 0; reader.Fixed(v); index = v; break; }
            case 2: { std::uint32_t v = 0; reader.Fixed(v); index = v; break; }
            default: reader.Fixed(index); break;
        }
        // ok() comes first because a failed read leaves no index worth judging. Indexes start at
        // 0, so a dictionary of 3 keys accepts 0, 1 and 2.
        if (reader.ok() && index >= dictionary) return malformed(reader, "LowCardinality index outside its dictionary");
    }
    if (!reader.ok()) return cutShort();
    return {};
}

// The granules of a LowCardinality column: each has its flags, its own dictionary and a
// run of indexes into it, until the block's rows are covered.
Result<void> skipLowCardinality(const Type& type, std::uint64_t rows, WireReader& reader, const SkipLimits& limits) {
    // The dictionary stores bare values even for a nullable column, without a null map, so its
    // keys are walked with the type beneath the Nullable.
    const Type& keys = ValueType(*type.nested);
    constexpr std::uint64_t knownFlags = lowCardinalityIndexWidthMask | lowCardinalityGlobalDictionary |
                                         lowCardinalityAdditionalKeys | lowCardinalityUpdateDictionary;
    while (rows > 0) {
        std::uint64_t flags = 0;
        if (!reader.Fixed(flags)) return cutShort();
        const std::uint64_t width = flags & lowCardinalityIndexWidthMask;
        // Each granule must bring its own keys, and no dictionary is kept between granules here,
        // so a global dictionary or missing additional keys cannot be followed. Unknown bits might
        // change the layout and are refused too.
        if (width > lowCardinalityIndexUInt64 || (flags & lowCardinalityGlobalDictionary) != 0 ||
            (flags & lowCardinalityAdditionalKeys) == 0 || (flags & ~knownFlags) != 0) {
            return malformed(reader, "LowCardinality flags that cannot be decoded");
        }
        std::uint64_t dictionary = 0;
        if (!reader.Fixed(dictionary)) return cutShort();
        // Checked before the keys are walked, so an absurd claim fails at once and does not ask
        // for ever more bytes.
        if (dictionary > limits.maxDictionaryRows) return malformed(reader, "LowCardinality dictionary too large");
        if (Result<void> r = skipData(keys, dictionary, reader, limits); !r) return r;
        std::uint64_t count = 0;
        if (!reader.Fixed(count)) return cutShort();
        // A zero count would let the loop run without progress, and one above `rows` would wrap
        // the unsigned subtraction below. Ten rows may come as granules of 6 and 4, but not 6 and
        // 5.
        if (count == 0 || count > rows) return malformed(reader, "LowCardinality index count does not fit the block");
        if (Result<void> r = skipIndexes(width, count, dictionary, reader, limits); !r) return r;
        rows -= count;
    }
    return {};
}

Result<void> skipData(const Type& type, std::uint64_t rows, WireReader& reader, const SkipLimits& limits) {
    switch (type.kind) {
        case TypeKind::string:
            // Each string carries its own length, so the end of the column is found only by
            // stepping over them one at a time.
            for (std::uint64_t i = 0; i < rows; ++i) {
                if (!reader.SkipString()) return cutShort();
            }
            return {};
        case TypeKind::nullable:
            // The null map is one byte per row and precedes the values. Null rows still have a
            // value slot, so the nested data is walked for the full row count.
            if (Result<void> r = skipFixed(1, rows, reader); !r) return r;
            return skipData(*type.nested, rows, reader, limits);
        case TypeKind::simpleAggregateFunction: return skipData(*type.nested, rows, reader, limits);
        case TypeKind::lowCardinality: return skipLowCardinality(type, rows, reader, limits);
        default: {
            const std::size_t width = FixedWidth(type);
            // The reader is not marked here: the bytes may be valid, but their end cannot be
            // found.
            if (width == 0) return Error(Errc::unsupportedType, "a column whose values cannot be measured");
            return skipFixed(width, rows, reader);
        }
    }
}

// Selects the row limit and the kind of error that readBlock reports.
enum class BlockRole { header, skipped };

// Reads a whole block, keeping its columns when `keep` is set.
Result<void> readBlock(WireReader& reader, std::uint64_t revision, const BlockLimits& limits, BlockRole role,
                       Block* keep) {
    const Result<BlockStart> start = ReadBlockStart(reader);
    if (!start) return start.error();
    const std::uint64_t rows = start->rows;
    // Too many rows in a header is a refusal that leaves the reader's status alone, whereas the
    // same in a skipped block marks the packet malformed.
    if (role == BlockRole::header && rows > limits.maxHeaderRows) {
        return Error(Errc::refusedHeader, fmt::format("header claims {} rows", rows));
    }
    if (role == BlockRole::skipped && rows > limits.maxSkippedRows) {
        return malformed(reader, fmt::format("block claims {} rows", rows));
    }
    if (keep != nullptr) keep->rows = rows;

    // A header may claim more rows than maxSkippedRows, yet each granule's dictionary is still
    // held to that smaller limit.
    const SkipLimits skip{.maxDictionaryRows = limits.maxSkippedRows, .checkIndexes = true};
    // Nothing is reserved from the claimed column count; a false count simply runs the reader out.
    for (std::uint64_t i = 0; i < start->columns; ++i) {
        const Result<ColumnStart> column = ReadColumnStart(reader, revision);
        if (!column) return column.error();
        // Must precede the data walk, which knows only the default layout.
        if (column->customSerialization) {
            return Error(role == BlockRole::header ? Errc::refusedHeader : Errc::unsupportedType,
                         fmt::format("column {} has a custom serialisation", column->name));
        }
        Result<Type> type = ParseType(column->typeName);
        if (!type) return type.error();
        if (Result<void> r = SkipColumnData(*type, rows, reader, skip); !r) return r;
        if (keep != nullptr) {
            // The name and type name are views into the reader's bytes, so they are copied to
            // outlive them. The type is moved only after SkipColumnData has used it.
            keep->columns.push_back({std::string(column->name), std::string(column->typeName), std::move(*type)});
        }
    }
    return {};
}

}  // namespace

Result<Block> ReadHeaderBlock(WireReader& reader, std::uint64_t revision, const BlockLimits& limits) {
    Block block;
    // Columns gathered before a failure are discarded with the local block, so a caller never sees
    // a partial header.
    if (Result<void> r = readBlock(reader, revision, limits, BlockRole::header, &block); !r) return r.error();
    return block;
}

Result<void> SkipBlock(WireReader& reader, std::uint64_t revision, const BlockLimits& limits) {
    return readBlock(reader, revision, limits, BlockRole::skipped, nullptr);
}

Result<BlockStart> ReadBlockStart(WireReader& reader) {
    BlockStart start;
    bool seenOverflows = false;
    bool seenBucket = false;
    for (;;) {
        std::uint64_t field = 0;
        if (!reader.VarUInt(field)) return cutShort();
        if (field == block_info::end) break;
        // Fields may come in either order, and absent ones keep their defaults. A repeated field
        // fails its `seen` test and drops to the malformed branch.
        if (field == block_info::isOverflows && !seenOverflows) {
            if (!reader.Fixed(start.isOverflows)) return cutShort();
            seenOverflows = true;
        } else if (field == block_info::bucketNumber && !seenBucket) {
            if (!reader.Fixed(start.bucketNumber)) return cutShort();
            seenBucket = true;
        } else {
            // An unknown field has no known size, so there is no way to step over it.
            return malformed(reader, fmt::format("unknown block info field {}", field));
        }
    }
    if (!reader.VarUInt(start.columns) || !reader.VarUInt(start.rows)) return cutShort();
    return start;
}

// Both info fields are written even at their default values, so ReadBlockStart gets back exactly
// the same BlockStart.
void WriteBlockStart(WireWriter& writer, const BlockStart& start) {
    writer.VarUInt(block_info::isOverflows);
    writer.Byte(start.isOverflows);
    writer.VarUInt(block_info::bucketNumber);
    writer.Fixed(start.bucketNumber);
    writer.VarUInt(block_info::end);
    writer.VarUInt(start.columns);
    writer.VarUInt(start.rows);
}

void WriteBlockStart(WireWriter& writer, std::uint64_t columns, std::uint64_t rows) {
    WriteBlockStart(writer, BlockStart{.columns = columns, .rows = rows});
}

Result<ColumnStart> ReadColumnStart(WireReader& reader, std::uint64_t revision) {
    ColumnStart column;
    if (!reader.StringView(column.name) || !reader.StringView(column.typeName)) return cutShort();
    // Older revisions have no flag byte here; reading one anyway would swallow the first byte of
    // whatever follows. Any non-zero value counts as set.
    if (revision >= revision::withCustomSerialization) {
        std::uint8_t custom = 0;
        if (!reader.Fixed(custom)) return cutShort();
        column.customSerialization = custom != 0;
    }
    return column;
}

void WriteColumnStart(WireWriter& writer, std::string_view name, std::string_view typeName, std::uint64_t revision) {
    writer.String(name);
    writer.String(typeName);
    // Uses the same revision test as ReadColumnStart, so both ends agree on whether the byte
    // exists.
    if (revision >= revision::withCustomSerialization) writer.Byte(0);
}

Result<void> SkipColumnData(const Type& type, std::uint64_t rows, WireReader& reader, const SkipLimits& limits) {
    // Without this return, skipPrefix would take the next column's start for a key version, as in
    // a header block with no rows.
    if (rows == 0) return {};
    if (Result<void> r = skipPrefix(type, reader); !r) return r;
    return skipData(type, rows, reader, limits);
}

}  // namespace clickhouse::columns
