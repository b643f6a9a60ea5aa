#include "platform/json/fields.h"

#include "platform/json/byte_scan.h"
#include "platform/json/case_fold.h"
#include "platform/json/read_error.h"
#include "platform/json/utf8.h"

#include <algorithm>

// The filling runs only over bytes that the scanner passed, so it checks no grammar of
// its own; every step is still bounded by the end of the value.

namespace json {
namespace {

using detail::Utf8Char;

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* p, const char* end) noexcept {
    while (p < end && detail::isJsonSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

// p just after the opening quote; gives the byte just after the closing one.
const char* skipString(const char* p, const char* end) noexcept {
    for (;;) {
        p = detail::findQuoteOrBackslash(p, end);
        if (p >= end) {
            return end;
        }
        if (*p == '"') {
            return p + 1;
        }
        p += 2;  // the backslash and the byte that it escapes
    }
}

const char* skipContainer(const char* p, const char* end) noexcept {
    std::size_t depth = 0;
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            p = skipString(p, end);
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                return p;
            }
        }
    }
    return end;
}

bool endsScalar(char c) noexcept {
    return c == ',' || c == '}' || c == ']' || detail::isJsonSpace(static_cast<unsigned char>(c));
}

const char* skipValue(const char* p, const char* end) noexcept {
    if (*p == '"') {
        return skipString(p + 1, end);
    }
    if (*p == '{' || *p == '[') {
        return skipContainer(p, end);
    }
    while (p < end && !endsScalar(*p)) {
        ++p;
    }
    return p;
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool readHex4(const char* p, const char* end, char32_t& out) noexcept {
    if (end - p < 4) {
        return false;
    }
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hexValue(p[i]);
        if (h < 0) {
            return false;
        }
        v = v << 4 | static_cast<char32_t>(h);
    }
    out = v;
    return true;
}

bool isHighSurrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// p just after "\u"; resolves the escape (and the low half that pairs with a high one)
// into `utf8`, gives its length and moves p past what it took.
std::size_t unescapeU(const char*& p, const char* end, char* utf8) noexcept {
    char32_t c = detail::kReplacementChar;
    if (readHex4(p, end, c)) {
        p += 4;
    } else {
        p = end;
    }
    if (isHighSurrogate(c)) {
        char32_t low = 0;
        if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && readHex4(p + 2, end, low) &&
            isLowSurrogate(low)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
        } else {
            c = detail::kReplacementChar;
        }
    } else if (isLowSurrogate(c)) {
        c = detail::kReplacementChar;
    }
    return detail::encodeUtf8(c, utf8);
}

char simpleEscape(char c) noexcept {
    switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // '"', '\\' and '/' stand for themselves
    }
}

// Decodes the string whose first byte is at p (just after the opening quote) by
// appending to `out`; gives the byte just after the closing quote. Runs of bytes that
// stay as they are, well-formed multi-byte sequences included, are appended at once.
template <class Out>
const char* decodeString(const char* p, const char* end, Out& out) {
    const char* run = p;
    for (;;) {
        p = detail::findCopyStop(p, end);
        if (p >= end) {
            out.append(run, static_cast<std::size_t>(end - run));
            return end;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            const Utf8Char ch = detail::decodeUtf8(p, end);
            if (ch.length > 1) {
                p += ch.length;
                continue;
            }
            out.append(run, static_cast<std::size_t>(p - run));
            out.append(kReplacementUtf8.data(), kReplacementUtf8.size());
            run = ++p;
            continue;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (c == '"') {
            return p + 1;
        }
        if (end - p < 2) {
            return end;
        }
        const char escaped = p[1];
        p += 2;
        if (escaped == 'u') {
            char utf8[4];
            out.append(utf8, unescapeU(p, end, utf8));
        } else {
            const char plain = simpleEscape(escaped);
            out.append(&plain, 1);
        }
        run = p;
    }
}

struct StringOut {
    std::string& text;
    void append(const char* p, std::size_t n) { text.append(p, n); }
};

// Collects a key that needs unescaping, up to a length past which it can name no field.
struct KeyOut {
    std::string& text;
    std::size_t limit;
    bool tooLong = false;
    void append(const char* p, std::size_t n) {
        if (tooLong || text.size() + n > limit) {
            tooLong = true;
            return;
        }
        text.append(p, n);
    }
};

bool sameBytes(const char* a, const char* b, std::size_t n) noexcept {
    // Keys are short: whole words first, then the rest, with no call out.
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        if (detail::load8(a) != detail::load8(b)) {
            return false;
        }
    }
    for (; n != 0; ++a, ++b, --n) {
        if (*a != *b) {
            return false;
        }
    }
    return true;
}

const Field* findExact(std::span<const Field> fields, std::string_view key) noexcept {
    for (const Field& f : fields) {
        if (f.key.size() == key.size() && sameBytes(f.key.data(), key.data(), key.size())) {
            return &f;
        }
    }
    return nullptr;
}

const Field* findFolded(std::span<const Field> fields, std::string_view key) noexcept {
    for (const Field& f : fields) {
        if (FoldEqual(f.key, key)) {
            return &f;
        }
    }
    return nullptr;
}

const Field* findField(std::span<const Field> fields, std::string_view key) noexcept {
    const Field* field = findExact(fields, key);
    return field != nullptr ? field : findFolded(fields, key);
}

// p at the first byte of a number. Stores nothing unless the number is an integer
// within the signed 64-bit range; gives the byte after the number.
const char* parseInt64(const char* p, const char* end, std::int64_t& out, bool& fits) noexcept {
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
    // The grammar allows no leading zeros, so a number within range has at most 19
    // digits, and 19 digits cannot overflow 64 unsigned bits: no check per digit.
    constexpr std::size_t kMaxDigits = 19;
    const char* const digits = p;
    p = detail::findNonDigit(p, end);
    std::uint64_t magnitude = 0;
    fits = static_cast<std::size_t>(p - digits) <= kMaxDigits;
    if (fits) {
        for (const char* d = digits; d != p; ++d) {
            magnitude = magnitude * 10 + static_cast<unsigned>(*d - '0');
        }
        fits = magnitude <= (negative ? kMaxMagnitude : kMaxMagnitude - 1);
    }
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) {
        fits = false;
        while (p < end && !endsScalar(*p)) {
            ++p;
        }
    }
    if (fits) {
        // Conversion to a signed type is modular, which maps 2^63 to the minimum.
        out = negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                       : static_cast<std::int64_t>(magnitude);
    }
    return p;
}

const char* fillField(const Field& field, void* record, const char* p, const char* end,
                      bool& mismatch) {
    const char c = *p;
    if (c == 'n') {
        return skipValue(p, end);
    }
    if (field.type == FieldType::string) {
        if (c != '"') {
            mismatch = true;
            return skipValue(p, end);
        }
        std::string& text = *static_cast<std::string*>(field.slot(record));
        text.clear();
        StringOut out{text};
        return decodeString(p + 1, end, out);
    }
    if (c != '-' && !isDigit(c)) {
        mismatch = true;
        return skipValue(p, end);
    }
    std::int64_t value = 0;
    bool fits = false;
    p = parseInt64(p, end, value, fits);
    if (fits) {
        *static_cast<std::int64_t*>(field.slot(record)) = value;
    } else {
        mismatch = true;
    }
    return p;
}

std::size_t keyLimitOf(std::span<const Field> fields) noexcept {
    // A key that folds to a field's key has as many characters as that key, and a
    // character takes at most four bytes.
    std::size_t limit = 0;
    for (const Field& f : fields) {
        limit = std::max(limit, 4 * f.key.size());
    }
    return limit;
}

// The field that the key at [begin, quote) names, if any; quote is the closing quote.
// Field keys are plain UTF-8, so a key whose raw bytes equal one needed no unescaping;
// and a key with neither escapes nor non-ASCII bytes is its own unescaped form.
const Field* matchKey(std::span<const Field> fields, const char* begin, const char* quote,
                      std::size_t keyLimit, std::string& scratch) {
    const std::string_view raw(begin, static_cast<std::size_t>(quote - begin));
    if (const Field* field = findExact(fields, raw)) {
        return field;
    }
    if (detail::findCopyStop(begin, quote) == quote) {
        return findFolded(fields, raw);
    }
    scratch.clear();
    KeyOut out{scratch, keyLimit};
    decodeString(begin, quote + 1, out);
    return out.tooLong ? nullptr : findField(fields, scratch);
}

boost::system::error_code topLevelResult(char first) noexcept {
    if (first == 'n') {
        return {};
    }
    if (first != '{') {
        return ReadErrc::notObject;
    }
    return {};
}

}  // namespace

boost::system::error_code FillRecord(std::string_view value, std::span<const Field> fields,
                                     void* record) {
    const char* p = value.data();
    const char* const end = p + value.size();
    if (p == end) {
        return ReadErrc::unexpectedEnd;
    }
    if (*p != '{') {
        return topLevelResult(*p);
    }
    const std::size_t keyLimit = keyLimitOf(fields);
    std::string scratch;
    bool mismatch = false;
    p = skipSpace(p + 1, end);
    while (p < end && *p == '"') {
        const char* const keyBegin = p + 1;
        const char* const quote = std::min(skipString(keyBegin, end) - 1, end - 1);
        const Field* field = matchKey(fields, keyBegin, quote, keyLimit, scratch);
        p = skipSpace(quote + 1, end);
        if (p < end && *p == ':') {
            ++p;
        }
        p = skipSpace(p, end);
        if (p >= end) {
            break;
        }
        p = field != nullptr ? fillField(*field, record, p, end, mismatch) : skipValue(p, end);
        p = skipSpace(p, end);
        if (p >= end || *p != ',') {
            break;
        }
        p = skipSpace(p + 1, end);
    }
    if (mismatch) {
        return ReadErrc::mismatch;
    }
    return {};
}

RecordFiller::RecordFiller(std::span<const Field> fields, void* record) noexcept
    : fields_(fields), record_(record), keyLimit_(keyLimitOf(fields)) {}

void RecordFiller::Member(const char* input, std::size_t keyBegin, std::size_t keyEnd, std::size_t valueBegin,
                          std::size_t valueEnd) {
    if (overflow_) {
        return;
    }
    // Senders mostly write the members in the record's order: try the field after the
    // last one matched before searching.
    const Field* field = nullptr;
    const std::size_t keySize = keyEnd - keyBegin;
    if (next_ < fields_.size() && fields_[next_].key.size() == keySize &&
        sameBytes(fields_[next_].key.data(), input + keyBegin, keySize)) {
        field = &fields_[next_];
    } else {
        field = matchKey(fields_, input + keyBegin, input + keyEnd, keyLimit_, scratch_);
    }
    if (field == nullptr) {
        return;
    }
    if (count_ == kMaxNoted) {
        overflow_ = true;
        return;
    }
    noted_[count_++] = Noted{field, valueBegin, valueEnd};
    next_ = static_cast<std::size_t>(field - fields_.data()) + 1;
}

boost::system::error_code RecordFiller::Finish(const char* input, std::string_view value) {
    if (value.empty()) {
        return ReadErrc::unexpectedEnd;
    }
    if (overflow_) {
        return FillRecord(value, fields_, record_);
    }
    if (value.front() != '{') {
        return topLevelResult(value.front());
    }
    bool mismatch = false;
    for (std::size_t i = 0; i < count_; ++i) {
        const Noted& n = noted_[i];
        fillField(*n.field, record_, input + n.begin, input + n.end, mismatch);
    }
    if (mismatch) {
        return ReadErrc::mismatch;
    }
    return {};
}

}  // namespace json
