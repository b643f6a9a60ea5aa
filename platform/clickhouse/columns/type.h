#pragma once

// Column types as the server names them in a block ("Int64", "LowCardinality(String)",
// "Enum8('a' = 1, 'b' = 2)", "DateTime64(3, 'UTC')", ...), parsed into a tree that the
// encoder and the block reader walk.

#include "platform/clickhouse/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace clickhouse::columns {

enum class TypeKind : std::uint8_t {
    int8,
    int16,
    int32,
    int64,
    int128,
    int256,
    uint8,
    uint16,
    uint32,
    uint64,
    uint128,
    uint256,
    float32,
    float64,
    boolean,
    string,
    fixedString,
    date,
    date32,
    dateTime,
    dateTime64,
    uuid,
    decimal,
    ipv4,
    ipv6,
    enum8,
    enum16,
    nullable,
    lowCardinality,
    simpleAggregateFunction,
};

struct EnumMember {
    std::string name;
    std::int16_t number = 0;  // fits Int8 for Enum8
};

struct Type {
    TypeKind kind = TypeKind::int8;
    std::uint32_t length = 0;     // FixedString(N): N
    std::uint32_t precision = 0;  // Decimal: P; DateTime64: p
    std::uint32_t scale = 0;      // Decimal: S
    std::string timeZone;         // DateTime, DateTime64: the zone argument, empty when absent
    std::string function;         // SimpleAggregateFunction: the function, as written
    std::vector<EnumMember> members;
    std::shared_ptr<const Type> nested;  // Nullable, LowCardinality, SimpleAggregateFunction
};

// Limits on the type names the parser takes; a longer or deeper name is refused rather
// than walked.
inline constexpr std::size_t maxTypeNameLength = 64 * 1024;
inline constexpr unsigned maxTypeNesting = 16;
inline constexpr std::uint32_t maxFixedStringLength = 0xFFFFFF;
inline constexpr std::uint32_t maxDecimalPrecision = 76;
inline constexpr std::uint32_t maxDateTime64Precision = 9;

// Parses a type name. Any name the client cannot encode and decode, malformed or merely
// unknown, is an unsupportedType error.
Result<Type> ParseType(std::string_view name);

// The bytes one value of a fixed-width type takes in a column, or 0 for a type whose
// values vary in size (String) or that is built of other types.
std::size_t FixedWidth(const Type& type) noexcept;

// The type that carries the value: Nullable, LowCardinality and SimpleAggregateFunction
// taken off, in any nesting.
const Type& ValueType(const Type& type) noexcept;

}  // namespace clickhouse::columns
