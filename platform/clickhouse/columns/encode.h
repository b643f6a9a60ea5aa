#pragma once

// Converting a caller's value into a column of the header's type, and writing that
// one-row column in the Native encoding.

#include "platform/clickhouse/columns/type.h"
#include "platform/clickhouse/columns/value.h"
#include "platform/clickhouse/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace clickhouse::columns {

// The LowCardinality stream layout: the key-serialisation version of the state prefix,
// and the flags of a dictionary granule.
inline constexpr std::uint64_t lowCardinalityKeysVersion = 1;
inline constexpr std::uint64_t lowCardinalityIndexWidthMask = 0xff;
inline constexpr std::uint64_t lowCardinalityIndexUInt8 = 0;
inline constexpr std::uint64_t lowCardinalityIndexUInt64 = 3;
inline constexpr std::uint64_t lowCardinalityGlobalDictionary = 0x100;
inline constexpr std::uint64_t lowCardinalityAdditionalKeys = 0x200;
inline constexpr std::uint64_t lowCardinalityUpdateDictionary = 0x400;

// Appends to `out` the data of a one-row column of `type` that holds `value`: the state
// prefix where the type has one (LowCardinality), then the value. Integers go into
// integer, float and enum columns; strings into string, enum, date, date-time, UUID,
// decimal and IP columns. A value the column does not take is a valueRefused error,
// whose text begins with `column` when that is given, and `out` is then left as it was.
Result<void> EncodeOneRow(const Type& type, const Value& value, std::string& out, std::string_view column = {});

}  // namespace clickhouse::columns
