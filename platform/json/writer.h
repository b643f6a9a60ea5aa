#pragma once

#include "platform/json/value.h"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <string>
#include <type_traits>

namespace json {

// Why a value has no JSON text.
enum class WriteErrc {
    nonFinite = 1,  // a NaN or an infinity
    tooDeep,        // arrays and objects nested deeper than WriteSettings::maxDepth
};

const boost::system::error_category& WriteCategory();
boost::system::error_code make_error_code(WriteErrc e);

struct WriteSettings {
    // Nesting allowed before the writer gives up, which bounds its recursion.
    std::size_t maxDepth = 1000;
};

// The compact JSON text of `value`: no white space between tokens, no line feed at the
// end. Strings come out as UTF-8 with '<', '>' and '&' as \u003c, \u003e and \u0026,
// U+2028 and U+2029 as \u2028 and \u2029, control characters escaped, and each byte
// that is not well-formed UTF-8 replaced by \ufffd. Fails, with no text, for a value
// that has no JSON form.
boost::system::result<std::string> Encode(const Value& value, const WriteSettings& settings = {});

// Appends the JSON text of `value` to `out`; on failure `out` is left as it was.
boost::system::error_code EncodeTo(const Value& value, std::string& out, const WriteSettings& settings = {});

}  // namespace json

namespace boost::system {
template <>
struct is_error_code_enum<::json::WriteErrc> : std::true_type {};
}  // namespace boost::system
