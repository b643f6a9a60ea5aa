#pragma once

#include <cstddef>
#include <string>

namespace http {

// The calling thread's stack as text, one frame a line, at most `limit` bytes.
std::string StackText(std::size_t limit);

}  // namespace http
