#pragma once

#include "platform/json/read_settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace json {

enum class ScanStatus : std::uint8_t {
    needMore,       // every byte so far fits; the value is not complete yet
    complete,       // the first value is complete: see ValueBegin() and ValueEnd()
    syntaxError,    // the grammar breaks at ErrorOffset()
    endOfInput,     // the input ended before anything but white space
    unexpectedEnd,  // the input ended inside the value
};

// Told of each member of a top-level object as soon as the member's value is complete,
// while the bytes are at hand; offsets are input offsets. The key's offsets exclude its
// quotes; the value's cover it whole.
class MemberObserver {
public:
    virtual void Member(const char* input, std::size_t keyBegin, std::size_t keyEnd, std::size_t valueBegin,
                        std::size_t valueEnd) = 0;

protected:
    ~MemberObserver() = default;
};

// Checks the first JSON value of an input against the grammar as its bytes arrive. Each
// call goes on from where the one before stopped, so every byte is looked at once. The
// caller keeps all bytes of the input from its first one (offsets are input offsets) and
// may move them between calls.
//
// An object or array is complete at its closing bracket; any other value at the first
// byte that cannot continue it (which is not consumed) or at the end of the input.
class Scanner {
public:
    explicit Scanner(const ReadSettings& settings = {}, MemberObserver* observer = nullptr) noexcept
        : maxDepth_(settings.maxDepth), observer_(observer) {}

    // Scans input[Scanned(), size). Call only while the status is needMore.
    ScanStatus Scan(const char* input, std::size_t size);
    // The input ended after the bytes scanned so far.
    ScanStatus Finish() noexcept;

    std::size_t Scanned() const noexcept { return pos_; }
    std::size_t ValueBegin() const noexcept { return begin_; }
    std::size_t ValueEnd() const noexcept { return end_; }
    std::size_t ErrorOffset() const noexcept { return pos_; }

private:
    enum class State : std::uint8_t {
        top, value, arrayFirst, objectFirst, key, colon, afterValue,
        string, escape, hex, minus, zero, integer, point, fraction, expMark, expSign,
        exponent, literal, topScalarEnd, done, failed,
    };

    bool push(bool isObject);
    bool topIsObject() const noexcept;
    void pop() noexcept { --depth_; }
    void setBit(std::size_t level, bool value);
    bool bit(std::size_t level) const noexcept;

    void memberDone(const char* input, std::size_t valueEnd) {
        observer_->Member(input, keyBegin_, keyEnd_, valueBegin_, valueEnd);
    }

    std::size_t maxDepth_;
    MemberObserver* observer_;
    bool watching_ = false;  // an observer is told of the members of this top-level object
    std::size_t keyBegin_ = 0;
    std::size_t keyEnd_ = 0;
    std::size_t valueBegin_ = 0;
    std::size_t pos_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t depth_ = 0;
    State state_ = State::top;
    bool inKey_ = false;
    std::uint8_t pending_ = 0;              // hex digits of a \u escape, or literal letters, still due
    const char* literal_ = nullptr;         // the rest of the literal being matched
    // One bit per open level, set for an object. Shallow levels live inline so that the
    // common value needs no allocation.
    static constexpr std::size_t kInlineLevels = 256;
    std::array<std::uint64_t, kInlineLevels / 64> shallow_{};
    std::vector<std::uint64_t> deep_;
};

}  // namespace json
