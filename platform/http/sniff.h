#pragma once

#include <string_view>

namespace http {

// The Content-Type that a reply body's first bytes suggest, for replies whose handler
// set none: a few well-known signatures, then text ("text/plain; charset=utf-8", which
// covers JSON) or "application/octet-stream".
std::string_view SniffContentType(std::string_view body);

}  // namespace http
