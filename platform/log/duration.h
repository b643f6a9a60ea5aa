#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace logx {

// Longest text DurationText can give: "-2562047h47m16.854775808s".
inline constexpr std::size_t kMaxDurationText = 32;

// The text form of an elapsed time given in nanoseconds: "0s", "850ns", "12.5µs",
// "1.234567ms", "4.25s", "1h2m3.5s". Decimals are the exact remainder with trailing zeros
// dropped; a negative value gets a leading minus sign.
std::string DurationText(std::int64_t nanoseconds);
std::string DurationText(std::chrono::nanoseconds d);

// The same text written into `out` (at least kMaxDurationText bytes); returns its length.
// For callers that build a line without allocating.
std::size_t FormatDuration(std::int64_t nanoseconds, char* out);

}  // namespace logx
