#pragma once

#include <string_view>

namespace front {

// One line to standard error, with the wall-clock time in front, in one write.
void Log(std::string_view line);

}  // namespace front
