#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace clickhouse {

// One value of a row as the caller hands it over: a signed 64-bit integer or a string.
// A string is borrowed and has to outlive the append that takes it.
using Value = std::variant<std::int64_t, std::string_view>;

}  // namespace clickhouse
