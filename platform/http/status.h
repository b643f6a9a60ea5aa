#pragma once

#include <string_view>

namespace http {

// The reason phrase of a status code; empty for a code without a registered name.
std::string_view StatusText(int status);

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
constexpr bool StatusAllowsBody(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace http
