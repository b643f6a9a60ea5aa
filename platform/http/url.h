#pragma once

#include "platform/http/request.h"

#include <string>
#include <string_view>

namespace http {

// Splits a request target (origin form "/path?query", absolute form
// "scheme://user:password@host:port/path?query", or "*") into its parts, every part as
// sent. Returns false for a target that is none of these.
bool ParseTarget(std::string_view target, Url& out);

// The URL as the access line prints it: a target that begins with a slash exactly as
// received; an absolute one with its scheme in lower case, the user name but never the
// password, the host and port, the path and the query; never a fragment.
std::string UrlText(const Request& request);

}  // namespace http
