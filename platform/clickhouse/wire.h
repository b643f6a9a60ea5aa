#pragma once

// The native protocol's primitive encodings: unsigned LEB128 varints, strings (a varint
// length, then the bytes) and fixed-width little-endian integers and floats.
//
// WireReader decodes from bytes already received. A read past the end of what is there
// reports needMore, so the caller can receive more and decode the packet again from its
// start; anything that can never be valid reports malformed. After the first failure
// every further read fails the same way, so a decoder may check once at the end.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace clickhouse {

static_assert(std::endian::native == std::endian::little, "the wire codec assumes a little-endian host");

enum class ReadStatus { ok, needMore, malformed };

// The longest string the client accepts from the server. A longer length is treated as
// malformed instead of waiting for (and buffering) that many bytes.
inline constexpr std::uint64_t maxWireStringLength = std::uint64_t{1} << 30;

class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> data) noexcept : data_(data) {}
    WireReader(const char* data, std::size_t size) noexcept
        : data_(reinterpret_cast<const std::uint8_t*>(data), size) {}

    bool VarUInt(std::uint64_t& value) noexcept {
        if (!ok()) return false;
        std::uint64_t result = 0;
        for (unsigned i = 0; i < 10; ++i) {
            if (pos_ >= data_.size()) return fail(ReadStatus::needMore);
            const std::uint8_t byte = data_[pos_++];
            if (i == 9 && byte > 1) return fail(ReadStatus::malformed);
            result |= std::uint64_t{byte & 0x7fu} << (7 * i);
            if ((byte & 0x80u) == 0) {
                value = result;
                return true;
            }
        }
        return fail(ReadStatus::malformed);
    }

    // A string that stays valid as long as the underlying bytes do.
    bool StringView(std::string_view& value) noexcept {
        std::uint64_t length = 0;
        if (!VarUInt(length)) return false;
        if (length > maxWireStringLength) return fail(ReadStatus::malformed);
        if (length > remaining()) return fail(ReadStatus::needMore);
        value = std::string_view(reinterpret_cast<const char*>(data_.data() + pos_), length);
        pos_ += length;
        return true;
    }

    bool String(std::string& value) {
        std::string_view view;
        if (!StringView(view)) return false;
        value.assign(view);
        return true;
    }

    bool SkipString() noexcept {
        std::string_view ignored;
        return StringView(ignored);
    }

    template <class T>
        requires(std::is_arithmetic_v<T>)
    bool Fixed(T& value) noexcept {
        if (!ok()) return false;
        if (sizeof(T) > remaining()) return fail(ReadStatus::needMore);
        std::memcpy(&value, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }

    bool Bytes(std::size_t count, std::span<const std::uint8_t>& out) noexcept {
        if (!ok()) return false;
        if (count > remaining()) return fail(ReadStatus::needMore);
        out = data_.subspan(pos_, count);
        pos_ += count;
        return true;
    }

    bool Skip(std::uint64_t count) noexcept {
        if (!ok()) return false;
        if (count > remaining()) return fail(ReadStatus::needMore);
        pos_ += count;
        return true;
    }

    // Marks the input as malformed, for checks the decoder makes itself (a bad flag byte,
    // a count beyond a limit).
    bool Malformed() noexcept { return fail(ReadStatus::malformed); }

    ReadStatus Status() const noexcept { return status_; }
    bool ok() const noexcept { return status_ == ReadStatus::ok; }
    std::size_t Position() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return data_.size() - pos_; }

private:
    bool fail(ReadStatus status) noexcept {
        if (status_ == ReadStatus::ok) status_ = status;
        return false;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    ReadStatus status_ = ReadStatus::ok;
};

// Appends encodings to a byte buffer that the caller owns and writes out.
class WireWriter {
public:
    explicit WireWriter(std::string& out) noexcept : out_(out) {}

    void VarUInt(std::uint64_t value) {
        char buf[10];
        std::size_t n = 0;
        while (value >= 0x80) {
            buf[n++] = static_cast<char>((value & 0x7f) | 0x80);
            value >>= 7;
        }
        buf[n++] = static_cast<char>(value);
        out_.append(buf, n);
    }

    void String(std::string_view value) {
        VarUInt(value.size());
        out_.append(value);
    }

    template <class T>
        requires(std::is_arithmetic_v<T>)
    void Fixed(T value) {
        char buf[sizeof(T)];
        std::memcpy(buf, &value, sizeof(T));
        out_.append(buf, sizeof(T));
    }

    void Bytes(std::string_view bytes) { out_.append(bytes); }
    void Byte(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }

    std::string& Buffer() noexcept { return out_; }

private:
    std::string& out_;
};

}  // namespace clickhouse
