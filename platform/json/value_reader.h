#pragma once

#include "platform/json/body_stream.h"
#include "platform/json/read_error.h"
#include "platform/json/read_settings.h"
#include "platform/json/scanner.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <span>
#include <string_view>

namespace json {

// Gathers the first JSON value of a stream in one buffer, checking it against the
// grammar as the bytes come. The buffer starts empty; before each read with less than
// ReadSettings::minFreeBeforeRead bytes free it is replaced by one of twice the capacity
// plus that much, holding the same bytes (512, 1536, 3584, 7680, ... by default).
class ValueReader {
public:
    explicit ValueReader(const ReadSettings& settings = {}, MemberObserver* observer = nullptr) noexcept;
    ValueReader(const ValueReader&) = delete;
    ValueReader& operator=(const ValueReader&) = delete;
    ~ValueReader();

    // Where the next read goes: all of the free space, after growing the buffer if
    // too little was left.
    std::span<char> FreeSpace();
    // The last read put `count` bytes at the start of FreeSpace(); scans them.
    ScanStatus Commit(std::size_t count);
    // The stream has ended.
    ScanStatus Finish() noexcept { return scanner_.Finish(); }

    // The bytes of the complete value, valid while the reader lives.
    std::string_view Value() const noexcept {
        return {data_ + scanner_.ValueBegin(), scanner_.ValueEnd() - scanner_.ValueBegin()};
    }
    // The start of the buffer: input offsets count from here.
    const char* Data() const noexcept { return data_; }
    std::size_t ErrorOffset() const noexcept { return scanner_.ErrorOffset(); }
    std::size_t Size() const noexcept { return size_; }
    std::size_t Capacity() const noexcept { return capacity_; }

private:
    void grow();

    void releaseSmall() noexcept;

    // A buffer this small comes from the thread's recycled blocks, so that a usual body
    // costs no allocation of its own; larger ones come from realloc, which can grow a
    // large block without copying it.
    static constexpr std::size_t kSmallCapacity = 1020;

    std::size_t minFree_;
    Scanner scanner_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool small_ = false;  // data_ is a recycled block
};

// Reads `body` until its first value is complete, and not one read further. Bytes are
// scanned before the end or error that came with them is looked at, so a value that a
// failing read completes still counts. On success, reader.Value() holds the value.
boost::asio::awaitable<DecodeResult> ReadFirstValue(BodyStream& body, ValueReader& reader);

// The result that a scan status stands for, once the stream has given what it gives.
DecodeResult ScanResult(ScanStatus status, std::size_t errorOffset) noexcept;

// One turn of ReadFirstValue after a read into reader.FreeSpace(): scans what came and
// says whether the reading is over, and how.
struct ReadStep {
    bool done = false;
    DecodeResult result;
};
ReadStep AfterRead(ValueReader& reader, const ReadResult& got);

}  // namespace json
