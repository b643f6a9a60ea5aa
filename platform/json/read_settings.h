#pragma once

#include <cstddef>

namespace json {

// Limits of the reader, with the defaults that the service runs with.
struct ReadSettings {
    // Arrays and objects nest at most this deep, the outermost counting as one.
    std::size_t maxDepth = 10000;
    // A read is only started with at least this much free room in the buffer; when less
    // is left, the buffer is replaced by one of twice the old capacity plus this much.
    std::size_t minFreeBeforeRead = 512;
};

}  // namespace json
