#pragma once

// Bytes that tests write as hex, and bytes shown as hex in their failure messages.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace testsupport {

// "0a ff" -> the two bytes. Only lower-case hex digits count: blanks and line breaks
// may group them as the test likes.
inline std::string Bytes(std::string_view hex) {
    std::string out;
    int pending = -1;
    for (char c : hex) {
        int nibble = -1;
        if (c >= '0' && c <= '9') nibble = c - '0';
        if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
        if (nibble < 0) continue;
        if (pending < 0) {
            pending = nibble;
        } else {
            out.push_back(static_cast<char>(pending * 16 + nibble));
            pending = -1;
        }
    }
    return out;
}

// The bytes as Bytes() reads them: lower-case pairs, one blank apart.
inline std::string Hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", c);
    return out;
}

}  // namespace testsupport
