#pragma once

#include <cstddef>

namespace json::detail {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Char {
    char32_t c;
    std::size_t length;  // bytes taken: 1 to 4
};

// The character that begins at p (p < end), when a well-formed sequence begins there
// (RFC 3629: shortest form, no surrogates, nothing above U+10FFFF); otherwise U+FFFD
// for that one byte, so that a cut sequence gives one U+FFFD per byte.
inline Utf8Char decodeUtf8(const char* p, const char* end) noexcept {
    const auto b0 = static_cast<unsigned char>(p[0]);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    const Utf8Char bad{kReplacementChar, 1};
    const std::size_t left = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
        if (i >= left) {
            return false;
        }
        const auto b = static_cast<unsigned char>(p[i]);
        return b >= lo && b <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1, 0x80, 0xBF)) return bad;
        return {(char32_t{b0} & 0x1F) << 6 | (static_cast<unsigned char>(p[1]) & 0x3F), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return bad;
        return {(char32_t{b0} & 0x0F) << 12 | (char32_t{static_cast<unsigned char>(p[1])} & 0x3F) << 6 |
                    (static_cast<unsigned char>(p[2]) & 0x3F),
                3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return bad;
        return {(char32_t{b0} & 0x07) << 18 | (char32_t{static_cast<unsigned char>(p[1])} & 0x3F) << 12 |
                    (char32_t{static_cast<unsigned char>(p[2])} & 0x3F) << 6 |
                    (static_cast<unsigned char>(p[3]) & 0x3F),
                4};
    }
    return bad;
}

// Writes c (at most U+10FFFF, no surrogate) as UTF-8 to out; returns the byte count.
inline std::size_t encodeUtf8(char32_t c, char* out) noexcept {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace json::detail
