#pragma once

#include "platform/json/scanner.h"

#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace json {

enum class FieldType : std::uint8_t {
    int64,   // takes a number without fraction or exponent within the signed 64-bit range
    string,  // takes a string, unescaped, as UTF-8
};

// One member that a record takes: the key that names it (well-formed UTF-8 without
// escapes), what it holds, and where the value goes. `slot` gives the record's std::int64_t or std::string for the field; any
// function will do, so a field need not be a direct member.
struct Field {
    std::string_view key;
    FieldType type;
    void* (*slot)(void* record);
};

namespace detail {
template <class>
struct MemberOf;
template <class Record, class Type>
struct MemberOf<Type Record::*> {
    using record = Record;
    using type = Type;
};
}  // namespace detail

// The field for a data member: Bind<&Record::Member>("key").
template <auto Member>
constexpr Field Bind(std::string_view key) noexcept {
    using Record = typename detail::MemberOf<decltype(Member)>::record;
    using Type = typename detail::MemberOf<decltype(Member)>::type;
    static_assert(std::is_same_v<Type, std::int64_t> || std::is_same_v<Type, std::string>,
                  "a field is a std::int64_t or a std::string");
    return Field{key, std::is_same_v<Type, std::int64_t> ? FieldType::int64 : FieldType::string,
                 [](void* record) -> void* { return &(static_cast<Record*>(record)->*Member); }};
}

// Fills `record` from `value`, a complete value that has passed the grammar scan (the
// bytes that ValueReader::Value() gives), in one pass and without building a tree:
//  - an object fills the fields that its members name; null fills nothing; any other
//    value fails with ReadErrc::notObject;
//  - a key names a field when equal to its key, or else equal once both are case
//    folded (FoldEqual); members that name no field are skipped whole;
//  - null leaves a field as it is; a value that the field does not take stores nothing
//    and fails the whole filling with ReadErrc::mismatch once the object is done;
//  - members apply in order, so the last stored value of a field wins.
// Strings have their escapes resolved; an unpaired surrogate escape gives U+FFFD, and
// so does each byte where no well-formed UTF-8 sequence begins.
boost::system::error_code FillRecord(std::string_view value, std::span<const Field> fields, void* record);

// Fills a record by the same rules while the Scanner that it observes reads the value,
// so the bytes are gone over once: keys are matched as their members complete, and the
// values that name fields are noted and stored only by Finish(), once the whole value
// has passed the grammar. More noted members than it can hold make Finish() fall back
// to FillRecord().
class RecordFiller final : public MemberObserver {
public:
    RecordFiller(std::span<const Field> fields, void* record) noexcept;
    RecordFiller(const RecordFiller&) = delete;
    RecordFiller& operator=(const RecordFiller&) = delete;

    void Member(const char* input, std::size_t keyBegin, std::size_t keyEnd, std::size_t valueBegin,
                std::size_t valueEnd) override;
    // The scan is complete: `value` lies in the input that begins at `input`.
    boost::system::error_code Finish(const char* input, std::string_view value);

private:
    struct Noted {
        const Field* field;
        std::size_t begin;
        std::size_t end;
    };
    static constexpr std::size_t kMaxNoted = 8;

    std::span<const Field> fields_;
    void* record_;
    std::size_t keyLimit_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;  // the field after the last one matched
    bool overflow_ = false;
    std::array<Noted, kMaxNoted> noted_;
    std::string scratch_;  // only for keys with escapes or non-ASCII bytes
};

}  // namespace json
