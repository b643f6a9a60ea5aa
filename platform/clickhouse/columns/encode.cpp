/*
 * Encodes one value as a complete one-row column in Native layout, appended to a string.
 * EncodeOneRow writes the prefix and then the data: encodeData peels off Nullable,
 * SimpleAggregateFunction and LowCardinality, and encodePlain converts the integer or string by
 * the column's type. Inner functions report failure as a Refusal and may leave partial bytes
 * behind, so EncodeOneRow cuts the output back and turns the reason into an Error. The bytes
 * follow the layout that SkipColumnData walks over.
 */
#include "platform/clickhouse/columns/encode.h"

#include "platform/clickhouse/columns/text.h"
#include "platform/clickhouse/wire.h"

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

namespace clickhouse::columns {

namespace {

// Why a value was refused, or null when it was taken.
using Refusal = const char*;
// Null means success, so `if (Refusal why = ...)` enters its branch only on failure. The reasons
// are string literals, which stay valid after the function returns.
constexpr Refusal taken = nullptr;

// Like asString, gives a pointer into the value itself, or null when it holds the other kind.
const std::int64_t* asInteger(const Value& value) noexcept { return std::get_if<std::int64_t>(&value); }
const std::string_view* asString(const Value& value) noexcept { return std::get_if<std::string_view>(&value); }

// The low `width` bytes of the value's two's-complement form; wider columns sign-extend it.
void writeInteger(std::int64_t value, std::size_t width, std::string& out) {
    // Copying the first bytes as the low ones relies on a little-endian host. For -2, width 2
    // gives fe ff, and width 16 gives fe followed by fifteen ff.
    char bytes[8];
    std::memcpy(bytes, &value, sizeof bytes);
    if (width <= sizeof bytes) {
        // High bytes are dropped without a check, so range tests belong to the callers that need
        // them.
        out.append(bytes, width);
        return;
    }
    out.append(bytes, sizeof bytes);
    out.append(width - sizeof bytes, value < 0 ? '\xff' : '\0');
}

// The range that ClickHouse gives Date32 and DateTime64 values.
constexpr std::int64_t firstExtendedDay = -25567;  // 1900-01-01
// This day is itself allowed, so the DateTime64 test compares against the start of day 120530.
constexpr std::int64_t lastExtendedDay = 120529;   // 2299-12-31
constexpr std::int64_t secondsPerDay = 86400;

Refusal encodeEnum(const Type& type, const Value& value, std::string& out) {
    const bool narrow = type.kind == TypeKind::enum8;
    const EnumMember* found = nullptr;
    // For an Enum8, 257 keeps 0x01 and names member 1, while 255 becomes -1. An integer wider than
    // the column can therefore still match.
    if (const std::int64_t* integer = asInteger(value)) {
        // The column keeps the low bits only, so those are what must name a member.
        const std::int16_t number = narrow ? static_cast<std::int8_t>(static_cast<std::uint8_t>(*integer & 0xff))
                                           : static_cast<std::int16_t>(static_cast<std::uint16_t>(*integer & 0xffff));
        for (const EnumMember& member : type.members) {
            if (member.number == number) found = &member;
        }
    } else {
        // Names are compared whole and byte for byte, so case and spaces count.
        for (const EnumMember& member : type.members) {
            if (member.name == *asString(value)) found = &member;
        }
    }
    if (found == nullptr) return "not a member of the enum";
    writeInteger(found->number, narrow ? 1 : 2, out);
    return taken;
}

Refusal encodeDateTime64(const Type& type, std::string_view text, std::string& out) {
    const std::optional<Instant> instant = ParseDateTime(text, maxDateTime64Precision);
    if (!instant) return "not a date and time";
    // The test works on whole seconds with an exclusive upper bound, which lets any fraction of
    // the last day's final second through.
    if (instant->seconds < firstExtendedDay * secondsPerDay || instant->seconds >= (lastExtendedDay + 1) * secondsPerDay) {
        return "date and time out of range";
    }
    // Gives 1000 for precision 3. Precision must not exceed 9, or the divisor in the fraction
    // below becomes zero.
    std::int64_t perSecond = 1;
    for (std::uint32_t i = 0; i < type.precision; ++i) perSecond *= 10;
    // Digits beyond the column's precision are cut, which rounds towards the past.
    const std::int64_t fraction = instant->nanoseconds / (1'000'000'000 / perSecond);
    // At precision 3, 1 second and 234,567,890 nanoseconds give 1000 + 234 = 1234 ticks. Before
    // the epoch, -1 second and 500,000,000 nanoseconds give -1000 + 500 = -500.
    std::int64_t ticks = 0;
    // The range test above is not enough at precision 9: nanosecond ticks outgrow 64 bits in the
    // year 2262, well before the last allowed day.
    if (__builtin_mul_overflow(instant->seconds, perSecond, &ticks) || __builtin_add_overflow(ticks, fraction, &ticks)) {
        return "date and time out of range";
    }
    writeInteger(ticks, 8, out);
    return taken;
}

// A value of a type that carries it directly (no Nullable, LowCardinality or
// SimpleAggregateFunction around it).
Refusal encodePlain(const Type& type, const Value& value, std::string& out) {
    // The first switch settles each kind that may take an integer, and always returns for it. What
    // passes beyond it needs a string, so `text` can be dereferenced freely after the null test.
    const std::int64_t* integer = asInteger(value);
    const std::string_view* text = asString(value);
    switch (type.kind) {
        case TypeKind::int8:
        case TypeKind::int16:
        case TypeKind::int32:
        case TypeKind::int64:
        case TypeKind::int128:
        case TypeKind::int256:
        case TypeKind::uint8:
        case TypeKind::uint16:
        case TypeKind::uint32:
        case TypeKind::uint64:
        case TypeKind::uint128:
        case TypeKind::uint256:
            if (integer == nullptr) return "an integer column does not take a string";
            // Integers wrap to the column's width and are not refused: 300 in a UInt8 column is
            // stored as 44, and -1 as 255.
            writeInteger(*integer, FixedWidth(type), out);
            return taken;
        case TypeKind::float32:
            if (integer == nullptr) return "a float column does not take a string";
            // A float holds integers exactly only up to 2^24, so 16777217 is stored as 16777216.
            WireWriter(out).Fixed(static_cast<float>(*integer));
            return taken;
        case TypeKind::float64:
            if (integer == nullptr) return "a float column does not take a string";
            WireWriter(out).Fixed(static_cast<double>(*integer));
            return taken;
        case TypeKind::enum8:
        // Enums accept a number or a name, so they must be handled before the string-only test
        // below.
        case TypeKind::enum16: return encodeEnum(type, value, out);
        case TypeKind::boolean: return "a Bool column takes neither an integer nor a string";
        default: break;
    }

    // Every other type takes only a string.
    if (text == nullptr) return "the column does not take an integer";
    switch (type.kind) {
        case TypeKind::string: WireWriter(out).String(*text); return taken;
        case TypeKind::fixedString:
            // Lengths are in bytes. This test also keeps the unsigned padding size below from
            // wrapping; "ab" in a FixedString(4) gets two zero bytes.
            if (text->size() > type.length) return "longer than the FixedString";
            out.append(*text);
            out.append(type.length - text->size(), '\0');
            return taken;
        case TypeKind::date: {
            const std::optional<std::int64_t> days = ParseDate(*text);
            if (!days) return "not a date";
            // The column holds an unsigned 16-bit day count from 1970-01-01, so earlier dates are
            // refused here though Date32 takes them.
            if (*days < 0 || *days > UINT16_MAX) return "date out of range";
            writeInteger(*days, 2, out);
            return taken;
        }
        case TypeKind::date32: {
            const std::optional<std::int64_t> days = ParseDate(*text);
            if (!days) return "not a date";
            if (*days < firstExtendedDay || *days > lastExtendedDay) return "date out of range";
            // Days before 1970 are negative and go out as signed 32-bit numbers.
            writeInteger(*days, 4, out);
            return taken;
        }
        case TypeKind::dateTime: {
            const std::optional<Instant> instant = ParseDateTime(*text, 0);
            if (!instant) return "not a date and time";
            // writeInteger would silently cut larger values to four bytes, so the unsigned 32-bit
            // range is enforced first.
            if (instant->seconds < 0 || instant->seconds > UINT32_MAX) return "date and time out of range";
            writeInteger(instant->seconds, 4, out);
            return taken;
        }
        case TypeKind::dateTime64: return encodeDateTime64(type, *text, out);
        case TypeKind::uuid: {
            const auto bytes = ParseUuid(*text);
            if (!bytes) return "not a UUID";
            out.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            return taken;
        }
        case TypeKind::decimal: {
            const std::optional<Wide> wide = ParseDecimal(*text, type.precision, type.scale);
            if (!wide) return "not a decimal of the column's precision and scale";
            // Only the leading bytes that the column's width needs are taken, so the Wide must
            // hold its low byte first and the number must fit that width.
            out.append(reinterpret_cast<const char*>(wide->data()), FixedWidth(type));
            return taken;
        }
        case TypeKind::ipv4: {
            const std::optional<std::uint32_t> address = ParseIpv4(*text);
            if (!address) return "not an IPv4 address";
            WireWriter(out).Fixed(*address);
            return taken;
        }
        case TypeKind::ipv6: {
            const auto bytes = ParseIpv6(*text);
            if (!bytes) return "not an IPv6 address";
            out.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            return taken;
        }
        default: break;
    }
    // A kind without a case above is refused, so a newly added type fails here until it gets a
    // conversion.
    return "no conversion for this column type";
}

// The default value of a plain type, as ClickHouse keeps it in a dictionary's first slots.
void encodeDefault(const Type& type, std::string& out) {
    // An empty string is a single zero length byte; fixed-width types are all zero bytes.
    if (type.kind == TypeKind::string) {
        WireWriter(out).VarUInt(0);
        return;
    }
    out.append(FixedWidth(type), '\0');
}

// Kept apart from encodeData because the key version must precede all of the column's data. Its
// cases must match skipPrefix.
void encodePrefix(const Type& type, std::string& out) {
    switch (type.kind) {
        case TypeKind::lowCardinality: WireWriter(out).Fixed(lowCardinalityKeysVersion); return;
        case TypeKind::nullable:
        case TypeKind::simpleAggregateFunction: encodePrefix(*type.nested, out); return;
        default: return;
    }
}

Refusal encodeData(const Type& type, const Value& value, std::string& out) {
    switch (type.kind) {
        case TypeKind::nullable:
            // One row needs one null-map byte, and it stands before the value.
            WireWriter(out).Byte(0);  // the null map: not null
            return encodeData(*type.nested, value, out);
        case TypeKind::simpleAggregateFunction: return encodeData(*type.nested, value, out);
        case TypeKind::lowCardinality: {
            // One granule: a dictionary with the default slots the server keeps first (the
            // null slot too, for a nullable dictionary) and then the value, and one index
            // that points at the value.
            const Type& keys = ValueType(*type.nested);
            // For a nullable dictionary the slots are 0 for null, 1 for the default and 2 for the
            // value, so the key count is 3 and the index 2. Otherwise the count is 2 and the index
            // 1.
            const std::uint64_t defaults = type.nested->kind == TypeKind::nullable ? 2 : 1;
            WireWriter w(out);
            // One-byte indexes suffice, since the index written below is 1 or 2.
            w.Fixed(lowCardinalityIndexUInt8 | lowCardinalityAdditionalKeys | lowCardinalityUpdateDictionary);
            w.Fixed(std::uint64_t{defaults + 1});
            // The writer and the encode functions append to the same string in turn, so the order
            // of these calls is the byte layout.
            for (std::uint64_t i = 0; i < defaults; ++i) encodeDefault(keys, out);
            // A refusal here leaves a half-written granule, which EncodeOneRow removes.
            if (Refusal why = encodePlain(keys, value, out)) return why;
            // The number of indexes, which equals the single row of the block.
            w.Fixed(std::uint64_t{1});
            w.Byte(static_cast<std::uint8_t>(defaults));
            return taken;
        }
        default: return encodePlain(type, value, out);
    }
}

}  // namespace

Result<void> EncodeOneRow(const Type& type, const Value& value, std::string& out, std::string_view column) {
    // `out` may already hold earlier columns, so a failure must cut back to this point and not
    // clear the string.
    const std::size_t start = out.size();
    encodePrefix(type, out);
    if (Refusal why = encodeData(type, value, out)) {
        out.resize(start);
        // With a column name the message reads like "day: not a date"; without one it is the bare
        // reason.
        return Error(Errc::valueRefused, column.empty() ? std::string(why) : fmt::format("{}: {}", column, why));
    }
    return {};
}

}  // namespace clickhouse::columns
