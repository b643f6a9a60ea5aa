/*
 * Reads a column's type name, such as LowCardinality(Nullable(String)), into a tree of Type nodes,
 * and answers questions about that tree. ParseType limits the length and hands the text to a
 * recursive-descent Parser, whose small token readers move one shared position forward while
 * parseType picks the branch for the name it finds. Wrapper types own their inner type through
 * nested, which ValueType follows down to the plain type and FixedWidth does not. Unknown,
 * malformed or disallowed types come back as unsupportedType errors that quote the name.
 */
#include "platform/clickhouse/columns/type.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <utility>

namespace clickhouse::columns {

namespace {

struct SimpleName {
    std::string_view name;
    TypeKind kind;
};

// Types without arguments. DateTime may also come with a zone argument.
constexpr std::array simpleNames{
    SimpleName{"Int8", TypeKind::int8},         SimpleName{"Int16", TypeKind::int16},
    SimpleName{"Int32", TypeKind::int32},       SimpleName{"Int64", TypeKind::int64},
    SimpleName{"Int128", TypeKind::int128},     SimpleName{"Int256", TypeKind::int256},
    SimpleName{"UInt8", TypeKind::uint8},       SimpleName{"UInt16", TypeKind::uint16},
    SimpleName{"UInt32", TypeKind::uint32},     SimpleName{"UInt64", TypeKind::uint64},
    SimpleName{"UInt128", TypeKind::uint128},   SimpleName{"UInt256", TypeKind::uint256},
    SimpleName{"Float32", TypeKind::float32},   SimpleName{"Float64", TypeKind::float64},
    SimpleName{"Bool", TypeKind::boolean},      SimpleName{"String", TypeKind::string},
    SimpleName{"Date", TypeKind::date},         SimpleName{"Date32", TypeKind::date32},
    SimpleName{"DateTime", TypeKind::dateTime}, SimpleName{"UUID", TypeKind::uuid},
    SimpleName{"IPv4", TypeKind::ipv4},         SimpleName{"IPv6", TypeKind::ipv6},
};

// Decimal32(S) and its kin fix the precision by their width.
struct DecimalAlias {
    std::string_view name;
    std::uint32_t precision;
};
// The limits are also the steps at which FixedWidth moves to a wider integer, so the two must stay
// in agreement.
constexpr std::array decimalAliases{
    DecimalAlias{"Decimal32", 9},
    DecimalAlias{"Decimal64", 18},
    DecimalAlias{"Decimal128", 38},
    DecimalAlias{"Decimal256", 76},
};

Error unsupported(std::string_view name, std::string_view why) {
    return Error(Errc::unsupportedType, fmt::format("{}: {}", name, why));
}

bool isIdentStart(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isIdentChar(char c) noexcept { return isIdentStart(c) || (c >= '0' && c <= '9'); }

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A zone argument is only kept as text; it never names a file. It is still held to the
// shape of a zone database name so that nothing odd travels further.
bool isZoneName(std::string_view zone) noexcept {
    // Refuses absolute names and a trailing slash before the parts are checked one at a time.
    if (zone.empty() || zone.size() > 255 || zone.front() == '/' || zone.back() == '/') return false;
    std::size_t start = 0;
    // Each pass takes the part up to the next slash. "Europe/Berlin" has 13 characters: the parts
    // start at 0 and 7, then start becomes 14 and the loop ends. A double slash gives an empty
    // part, which is refused along with "." and "..".
    while (start <= zone.size()) {
        std::size_t end = zone.find('/', start);
        if (end == std::string_view::npos) end = zone.size();
        const std::string_view part = zone.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            if (!isIdentChar(c) && c != '-' && c != '+' && c != '.') return false;
        }
        start = end + 1;
    }
    return true;
}

// One parser serves one text: the position only moves forward, and nothing resets it. It keeps a
// view, so the text must outlive it. The token readers skip blanks first, which is why blanks may
// stand between tokens.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // parseType stops after the closing parenthesis of its own type, because it also reads nested
    // ones. Only here can leftover text such as "Int8 x" be recognised as an error.
    Result<Type> Whole() {
        Result<Type> type = parseType(0);
        if (!type) return type;
        skipBlanks();
        if (pos_ != text_.size()) return fail("unexpected text after the type");
        return type;
    }

private:
    // Quotes the whole text, even when the failure lies in a nested type.
    Error fail(std::string_view why) const { return unsupported(text_, why); }

    void skipBlanks() noexcept {
        while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
    }

    // Moves past blanks even when the answer is no, but never past the character itself.
    bool peek(char c) noexcept {
        skipBlanks();
        return pos_ < text_.size() && text_[pos_] == c;
    }

    // Consumes the character only on a match, so a caller can test for an optional comma and carry
    // on if there is none.
    bool accept(char c) noexcept {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }

    // Returns an empty view when no name starts here. The result points into the parsed text
    // rather than copying it.
    std::string_view identifier() noexcept {
        skipBlanks();
        const std::size_t start = pos_;
        if (pos_ < text_.size() && isIdentStart(text_[pos_])) {
            while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // A decimal integer with an optional minus sign.
    std::optional<std::int64_t> integer() noexcept {
        skipBlanks();
        const char* first = text_.data() + pos_;
        const char* last = text_.data() + text_.size();
        // std::from_chars takes a minus sign but not a plus, so a plus is stepped over by hand.
        if (first != last && *first == '+') ++first;
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(first, last, value);
        // A number too large for 64 bits is reported through ec and refused like a missing one.
        // The position has then moved only over blanks.
        if (ec != std::errc{} || end == first) return std::nullopt;
        pos_ = static_cast<std::size_t>(end - text_.data());
        return value;
    }

    // Treats a missing number, a negative one and one above max alike; the caller supplies the
    // message. The bound makes the narrowing cast exact.
    std::optional<std::uint32_t> unsignedArgument(std::uint32_t max) noexcept {
        const std::optional<std::int64_t> value = integer();
        if (!value || *value < 0 || *value > static_cast<std::int64_t>(max)) return std::nullopt;
        return static_cast<std::uint32_t>(*value);
    }

    // A single-quoted literal. The server writes a quote or backslash inside it with a
    // backslash; a doubled quote is taken as well.
    std::optional<std::string> quoted() {
        skipBlanks();
        if (pos_ >= text_.size() || text_[pos_] != '\'') return std::nullopt;
        ++pos_;
        // The text is copied, since escapes make the result differ from the source. Reaching the
        // end without a closing quote gives no value.
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '\'') {
                // A quote directly followed by another is one literal quote, so 'it''s' reads as
                // it's. A quote followed by anything else closes the literal.
                if (pos_ < text_.size() && text_[pos_] == '\'') {
                    out.push_back('\'');
                    ++pos_;
                    continue;
                }
                return out;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= text_.size()) return std::nullopt;
            const char e = text_[pos_++];
            switch (e) {
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'v': out.push_back('\v'); break;
                case 'a': out.push_back('\a'); break;
                case 'e': out.push_back('\x1b'); break;
                case '0': out.push_back('\0'); break;
                case 'x': {
                    // Exactly two hexadecimal digits are needed: \x41 gives the letter A.
                    // from_chars would accept "4g" and stop after the 4, so the end pointer is
                    // compared as well.
                    if (pos_ + 2 > text_.size()) return std::nullopt;
                    unsigned value = 0;
                    const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 2, value, 16);
                    if (ec != std::errc{} || end != text_.data() + pos_ + 2) return std::nullopt;
                    out.push_back(static_cast<char>(value));
                    pos_ += 2;
                    break;
                }
                default: out.push_back(e); break;  // \' \\ and any other character stand for themselves
            }
        }
        return std::nullopt;
    }

    // The function argument of SimpleAggregateFunction: everything up to the comma at
    // its own level, with parentheses and quotes balanced ("sum", "quantiles(0.5, 0.9)").
    std::optional<std::string_view> balancedArgument() noexcept {
        skipBlanks();
        const std::size_t start = pos_;
        unsigned depth = 0;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // Brackets and commas inside quotes must not count, so a quoted stretch is skipped
            // whole, along with any character after a backslash.
            if (c == '\'' || c == '"' || c == '`') {
                ++pos_;
                while (pos_ < text_.size() && text_[pos_] != c) {
                    if (text_[pos_] == '\\') ++pos_;
                    ++pos_;
                }
                // Uses >= because a backslash as the last character carries the position one past
                // the end.
                if (pos_ >= text_.size()) return std::nullopt;
                ++pos_;
                continue;
            }
            if (c == '(') {
                if (++depth > maxTypeNesting) return std::nullopt;
            } else if (c == ')') {
                // A closing parenthesis at depth 0 ends the enclosing type before any comma was
                // seen, so the type argument that must follow is absent.
                if (depth == 0) return std::nullopt;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
            ++pos_;
        }
        std::string_view argument = text_.substr(start, pos_ - start);
        while (!argument.empty() && isBlank(argument.back())) argument.remove_suffix(1);
        if (argument.empty() || depth != 0) return std::nullopt;
        return argument;
    }

    // depth is 0 for the outermost type and grows by one for each wrapper. The check at the top
    // bounds the recursion, so a long chain of wrappers ends in an error instead of exhausting the
    // stack.
    Result<Type> parseType(unsigned depth) {
        if (depth > maxTypeNesting) return fail("nested too deeply");
        const std::string_view name = identifier();
        if (name.empty()) return fail("expected a type name");
        const bool hasArguments = peek('(');

        // Names must match exactly, including case. The plain types are tried first, so the
        // branches after this loop deal only with names that take arguments.
        for (const SimpleName& simple : simpleNames) {
            if (simple.name != name) continue;
            if (simple.kind == TypeKind::dateTime && hasArguments) return dateTimeWithZone();
            if (hasArguments) return fail(fmt::format("{} takes no arguments", name));
            Type type;
            type.kind = simple.kind;
            return type;
        }
        if (!hasArguments) return fail(fmt::format("unknown type {}", name));
        // The branches below start after the opening parenthesis, and each has to take the closing
        // one itself.
        accept('(');

        if (name == "Nullable" || name == "LowCardinality") {
            Result<Type> nested = parseType(depth + 1);
            if (!nested) return nested;
            if (!accept(')')) return fail("expected ')'");
            Type type;
            type.kind = name == "Nullable" ? TypeKind::nullable : TypeKind::lowCardinality;
            // The server's own rules: nothing nullable or dictionary-encoded inside
            // Nullable, and a dictionary of plain values (which may be nullable).
            const Type& inner = type.kind == TypeKind::lowCardinality && nested->kind == TypeKind::nullable
                                    ? *nested->nested
                                    : *nested;
            // Only wrappers have nested set, so this one test refuses Nullable(Nullable(T)),
            // Nullable(LowCardinality(T)) and a SimpleAggregateFunction in either.
            // LowCardinality(Nullable(String)) passes, because inner is then the String.
            if (inner.nested) return fail(fmt::format("{} cannot hold this type", name));
            // inner may refer to the very object moved from here, so the check above has to come
            // first.
            type.nested = std::make_shared<const Type>(std::move(*nested));
            return type;
        }
        if (name == "SimpleAggregateFunction") {
            const std::optional<std::string_view> function = balancedArgument();
            // The function text is kept but not interpreted. The comma must still be there, as
            // balancedArgument stops in front of it.
            if (!function || !accept(',')) return fail("expected a function and a type");
            Result<Type> nested = parseType(depth + 1);
            if (!nested) return nested;
            if (!accept(')')) return fail("expected ')'");
            Type type;
            type.kind = TypeKind::simpleAggregateFunction;
            type.function = std::string(*function);
            type.nested = std::make_shared<const Type>(std::move(*nested));
            return type;
        }
        if (name == "FixedString") {
            const std::optional<std::uint32_t> length = unsignedArgument(maxFixedStringLength);
            // A length of 0 is refused here, since unsignedArgument checks only the upper bound.
            if (!length || *length == 0 || !accept(')')) return fail("expected FixedString(N)");
            Type type;
            type.kind = TypeKind::fixedString;
            type.length = *length;
            return type;
        }
        if (name == "DateTime64") {
            const std::optional<std::uint32_t> precision = unsignedArgument(maxDateTime64Precision);
            if (!precision) return fail("expected a precision of 0 to 9");
            Type type;
            type.kind = TypeKind::dateTime64;
            type.precision = *precision;
            // The zone is optional, but once a comma is there a valid zone has to follow.
            if (accept(',')) {
                std::optional<std::string> zone = quoted();
                if (!zone || !isZoneName(*zone)) return fail("expected a time-zone name");
                type.timeZone = std::move(*zone);
            }
            if (!accept(')')) return fail("expected ')'");
            return type;
        }
        if (name == "Decimal") {
            const std::optional<std::uint32_t> precision = unsignedArgument(maxDecimalPrecision);
            if (!precision || *precision == 0) return fail("expected a precision of 1 to 76");
            std::uint32_t scale = 0;
            if (accept(',')) {
                // The precision just read is the upper limit for the scale. Without a second
                // argument the scale stays 0, so Decimal(10) equals Decimal(10, 0).
                const std::optional<std::uint32_t> s = unsignedArgument(*precision);
                if (!s) return fail("expected a scale no larger than the precision");
                scale = *s;
            }
            if (!accept(')')) return fail("expected ')'");
            return decimal(*precision, scale);
        }
        // The alias supplies the precision and the argument is the scale: Decimal64(4) gives the
        // same Type as Decimal(18, 4).
        for (const DecimalAlias& alias : decimalAliases) {
            if (alias.name != name) continue;
            const std::optional<std::uint32_t> scale = unsignedArgument(alias.precision);
            if (!scale || !accept(')')) return fail("expected a scale no larger than the precision");
            return decimal(alias.precision, *scale);
        }
        if (name == "Enum8" || name == "Enum16") return enumeration(name == "Enum8");
        return fail(fmt::format("unknown type {}", name));
    }

    Result<Type> dateTimeWithZone() {
        // parseType calls this from its loop over plain names, after only peeking at the
        // parenthesis, so it is consumed here.
        accept('(');
        std::optional<std::string> zone = quoted();
        if (!zone || !isZoneName(*zone) || !accept(')')) return fail("expected a time-zone name");
        Type type;
        type.kind = TypeKind::dateTime;
        type.timeZone = std::move(*zone);
        return type;
    }

    static Type decimal(std::uint32_t precision, std::uint32_t scale) {
        Type type;
        type.kind = TypeKind::decimal;
        type.precision = precision;
        type.scale = scale;
        return type;
    }

    Result<Type> enumeration(bool narrow) {
        // Enum8 numbers run from -128 to 127 and Enum16 numbers from -32768 to 32767, both within
        // the 16 bits that a member's number is cast to below.
        const std::int64_t low = narrow ? INT8_MIN : INT16_MIN;
        const std::int64_t high = narrow ? INT8_MAX : INT16_MAX;
        Type type;
        type.kind = narrow ? TypeKind::enum8 : TypeKind::enum16;
        // The body runs before the comma test, so an enum without members is refused. The number
        // is required for each member.
        do {
            std::optional<std::string> name = quoted();
            if (!name || !accept('=')) return fail("expected 'name' = number");
            const std::optional<std::int64_t> number = integer();
            if (!number || *number < low || *number > high) return fail("enum number out of range");
            // Compares with the members read so far, so that within one enum a name leads to one
            // number and a number to one name.
            for (const EnumMember& member : type.members) {
                if (member.name == *name || member.number == *number) return fail("duplicate enum member");
            }
            type.members.push_back({std::move(*name), static_cast<std::int16_t>(*number)});
        } while (accept(','));
        if (!accept(')')) return fail("expected ')'");
        return type;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// The length is checked before any parsing, which bounds the work. The error quotes only the first
// 64 characters, to keep an oversized name out of the message.
Result<Type> ParseType(std::string_view name) {
    if (name.size() > maxTypeNameLength) return unsupported(name.substr(0, 64), "type name too long");
    return Parser(name).Whole();
}

// Bytes that one value takes, or 0 for a string and for the wrappers. A wrapper gives 0 even
// around a fixed-width type: Nullable(Int32) gives 0, while its ValueType gives 4. Callers must
// therefore read 0 as no fixed width, not as an empty value.
std::size_t FixedWidth(const Type& type) noexcept {
    switch (type.kind) {
        case TypeKind::int8:
        case TypeKind::uint8:
        case TypeKind::boolean:
        case TypeKind::enum8: return 1;
        case TypeKind::int16:
        case TypeKind::uint16:
        case TypeKind::date:
        case TypeKind::enum16: return 2;
        case TypeKind::int32:
        case TypeKind::uint32:
        case TypeKind::float32:
        case TypeKind::date32:
        case TypeKind::dateTime:
        case TypeKind::ipv4: return 4;
        case TypeKind::int64:
        case TypeKind::uint64:
        case TypeKind::float64:
        case TypeKind::dateTime64: return 8;
        case TypeKind::int128:
        case TypeKind::uint128:
        case TypeKind::uuid:
        case TypeKind::ipv6: return 16;
        case TypeKind::int256:
        case TypeKind::uint256: return 32;
        case TypeKind::fixedString: return type.length;
        case TypeKind::decimal:
            // Picks the smallest signed integer that holds the given number of decimal digits:
            // 999,999,999 fits in 32 bits, while ten nines do not and need 64.
            if (type.precision <= 9) return 4;
            if (type.precision <= 18) return 8;
            if (type.precision <= 38) return 16;
            return 32;
        case TypeKind::string:
        case TypeKind::nullable:
        case TypeKind::lowCardinality:
        case TypeKind::simpleAggregateFunction: return 0;
    }
    return 0;
}

// Strips the wrappers, so LowCardinality(Nullable(String)) leads to the String, and a plain type
// gives itself. The reference points into the tree of the argument and must not outlive it, so a
// temporary Type should not be passed if the result is kept.
const Type& ValueType(const Type& type) noexcept {
    const Type* t = &type;
    while (t->nested) t = t->nested.get();
    return *t;
}

}  // namespace clickhouse::columns
