#pragma once

// Word-at-a-time searches over bytes, shared by the scanner and the decoder. They are
// written without target intrinsics so that they behave alike on every 64-bit machine.

#include <bit>
#include <cstdint>
#include <cstring>

namespace json::detail {

inline constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Non-zero when some byte of w is below n (n at most 0x80).
inline constexpr std::uint64_t anyBelow(std::uint64_t w, unsigned n) noexcept {
    return (w - kLowBits * n) & ~w & kHighBits;
}

// Non-zero when some byte of w is above n (n below 0x80).
inline constexpr std::uint64_t anyAbove(std::uint64_t w, unsigned n) noexcept {
    return ((w + kLowBits * (127 - n)) | w) & kHighBits;
}

// Non-zero when some byte of w equals c.
inline constexpr std::uint64_t anyEqual(std::uint64_t w, unsigned char c) noexcept {
    return anyBelow(w ^ (kLowBits * c), 1);
}

// The first byte that a non-zero search mask of the word at p marks. The masks above may
// mark bytes after a true hit (a borrow runs upwards), never before one, so on a
// little-endian machine the lowest mark is exact; elsewhere the bytes are looked at.
template <class IsStop>
inline const char* firstMarked(const char* p, std::uint64_t mask, IsStop isStop) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        (void)isStop;
        return p + (std::countr_zero(mask) >> 3);
    } else {
        while (!isStop(static_cast<unsigned char>(*p))) {
            ++p;
        }
        return p;
    }
}

inline bool isJsonSpace(unsigned char c) noexcept {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The first byte of [p, end) that is a quote, a backslash or a control byte: where a
// run of plain string bytes stops.
inline const char* findStringStop(const char* p, const char* end) noexcept {
    auto isStop = [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; };
    while (end - p >= 8) {
        const std::uint64_t w = load8(p);
        if (const std::uint64_t mask = anyEqual(w, '"') | anyEqual(w, '\\') | anyBelow(w, 0x20)) {
            return firstMarked(p, mask, isStop);
        }
        p += 8;
    }
    while (p < end && !isStop(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

// The first byte of [p, end) that is a quote, a backslash or 0x80 and above: where a run
// of bytes that a string copies unchanged stops, once the grammar is known to hold.
inline const char* findCopyStop(const char* p, const char* end) noexcept {
    auto isStop = [](unsigned char c) { return c == '"' || c == '\\' || c >= 0x80; };
    while (end - p >= 8) {
        const std::uint64_t w = load8(p);
        if (const std::uint64_t mask = anyEqual(w, '"') | anyEqual(w, '\\') | (w & kHighBits)) {
            return firstMarked(p, mask, isStop);
        }
        p += 8;
    }
    while (p < end && !isStop(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

// The first quote or backslash of [p, end).
inline const char* findQuoteOrBackslash(const char* p, const char* end) noexcept {
    auto isStop = [](unsigned char c) { return c == '"' || c == '\\'; };
    while (end - p >= 8) {
        const std::uint64_t w = load8(p);
        if (const std::uint64_t mask = anyEqual(w, '"') | anyEqual(w, '\\')) {
            return firstMarked(p, mask, isStop);
        }
        p += 8;
    }
    while (p < end && !isStop(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

// The first byte of [p, end) that is not a decimal digit.
inline const char* findNonDigit(const char* p, const char* end) noexcept {
    auto isStop = [](unsigned char c) { return c < '0' || c > '9'; };
    while (end - p >= 8) {
        const std::uint64_t w = load8(p);
        if (const std::uint64_t mask = anyBelow(w, '0') | anyAbove(w, '9')) {
            return firstMarked(p, mask, isStop);
        }
        p += 8;
    }
    while (p < end && !isStop(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

}  // namespace json::detail
