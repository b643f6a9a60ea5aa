/*
 * Collects the bytes of an input in one growing buffer and runs the scanner over them until the
 * first value is decided. Each round takes free room, reads into it, commits the count, and stops
 * on a complete value, an error or the end. Growing may move the bytes, which the scanner survives
 * because it keeps offsets into them, not pointers.
 */
#include "platform/json/value_reader.h"

#include <boost/asio/recycling_allocator.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace json {

// At least one byte of room is kept, because a read that gives nothing is taken as the end of the
// input.
ValueReader::ValueReader(const ReadSettings& settings, MemberObserver* observer) noexcept
    : minFree_(std::max<std::size_t>(settings.minFreeBeforeRead, 1)), scanner_(settings, observer) {}

ValueReader::~ValueReader() {
    if (small_) {
        releaseSmall();
    } else {
        std::free(data_);
    }
}

void ValueReader::releaseSmall() noexcept {
    // Needs the capacity the block was allocated with, so grow() calls this before it stores the
    // new one.
    boost::asio::recycling_allocator<char>().deallocate(data_, capacity_);
    small_ = false;
}

void ValueReader::grow() {
    // With a minFree_ of 512 the capacities run 512, 1536, 3584. data_ changes only once the new
    // block exists, so a failed allocation leaves the old one owned.
    const std::size_t capacity = 2 * capacity_ + minFree_;
    char* bigger;
    if (capacity <= kSmallCapacity) {
        bigger = boost::asio::recycling_allocator<char>().allocate(capacity);
        if (size_ != 0) {
            std::memcpy(bigger, data_, size_);
        }
        if (small_) {
            releaseSmall();
        }
        small_ = true;
    } else if (small_ || data_ == nullptr) {
        // realloc() cannot take a block from the recycling allocator, so leaving the small buffer
        // means a copy.
        bigger = static_cast<char*>(std::malloc(capacity));
        if (bigger == nullptr) {
            throw std::bad_alloc();
        }
        if (size_ != 0) {
            std::memcpy(bigger, data_, size_);
        }
        if (small_) {
            releaseSmall();
        }
    } else {
        bigger = static_cast<char*>(std::realloc(data_, capacity));
        if (bigger == nullptr) {
            throw std::bad_alloc();
        }
    }
    data_ = bigger;
    capacity_ = capacity;
}

std::span<char> ValueReader::FreeSpace() {
    if (capacity_ - size_ < minFree_) {
        grow();
    }
    return {data_ + size_, capacity_ - size_};
}

ScanStatus ValueReader::Commit(std::size_t count) {
    size_ += std::min(count, capacity_ - size_);
    return scanner_.Scan(data_, size_);
}

DecodeResult ScanResult(ScanStatus status, std::size_t errorOffset) noexcept {
    switch (status) {
    case ScanStatus::complete: return {};
    case ScanStatus::syntaxError: return {ReadErrc::syntax, errorOffset};
    case ScanStatus::endOfInput: return {ReadErrc::endOfInput, 0};
    case ScanStatus::unexpectedEnd:
    case ScanStatus::needMore: break;
    }
    return {ReadErrc::unexpectedEnd, 0};
}

ReadStep AfterRead(ValueReader& reader, const ReadResult& got) {
    // The bytes are scanned before error and end are looked at, so a value completed by the last
    // read still counts.
    const ScanStatus status = reader.Commit(got.size);
    if (status != ScanStatus::needMore) {
        return {true, ScanResult(status, reader.ErrorOffset())};
    }
    if (got.error) {
        return {true, DecodeResult{got.error, 0}};
    }
    // A read that gives nothing must give the end or an error; one that gives neither is
    // taken as the end rather than read again forever.
    if (got.end || got.size == 0) {
        return {true, ScanResult(reader.Finish(), reader.ErrorOffset())};
    }
    return {false, {}};
}

boost::asio::awaitable<DecodeResult> ReadFirstValue(BodyStream& body, ValueReader& reader) {
    for (;;) {
        const ReadStep step = AfterRead(reader, co_await body.Read(reader.FreeSpace()));
        if (step.done) {
            co_return step.result;
        }
    }
}

}  // namespace json
