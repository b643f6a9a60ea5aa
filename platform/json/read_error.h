#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <type_traits>

namespace json {

// Why reading or decoding the first value of a stream failed. A failing read of the
// stream itself comes back as that read's own error code instead.
enum class ReadErrc {
    endOfInput = 1,  // the stream ended before anything but white space
    unexpectedEnd,   // the stream ended inside the first value
    syntax,          // a byte that the grammar forbids where it stands
    notObject,       // the value is neither an object nor null
    mismatch,        // a member that names a field holds a value the field does not take
};

const boost::system::error_category& ReadCategory() noexcept;

inline boost::system::error_code make_error_code(ReadErrc e) noexcept {
    return {static_cast<int>(e), ReadCategory()};
}

// The outcome of reading and decoding one value; success when `error` is empty.
struct DecodeResult {
    boost::system::error_code error;
    // For a syntax error: the offset in the stream of the byte where the break shows.
    std::uint64_t offset = 0;

    bool ok() const noexcept { return !error; }
    explicit operator bool() const noexcept { return ok(); }
};

}  // namespace json

namespace boost::system {
template <>
struct is_error_code_enum<::json::ReadErrc> : std::true_type {};
}  // namespace boost::system
