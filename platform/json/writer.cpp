/*
 * Turns a Value tree into compact JSON text at the end of a caller's string. EncodeTo notes the
 * string's length and runs a Writer, which visits the variant in each Value and recurses through
 * arrays and objects, one depth step per container. String values and member names share one
 * escaping routine, which copies runs of plain bytes whole and checks bytes from 0x80 up as UTF-8.
 * The first error ends the walk and travels up as an error_code, and EncodeTo then cuts the string
 * back to its old length.
 */
#include "platform/json/writer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace json {
namespace {

// A number outside WriteErrc, zero included, falls past the switch in message() to the general
// text.
class WriteCategoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "json.write"; }
    std::string message(int ev) const override {
        switch (static_cast<WriteErrc>(ev)) {
            case WriteErrc::nonFinite: return "unsupported value: NaN or infinity";
            case WriteErrc::tooDeep: return "value nested too deeply";
        }
        return "unknown JSON write error";
    }
};

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";

// Bytes that leave the string as they are: printable ASCII other than the quote, the
// backslash and the three characters that would let the text pass for HTML markup.
constexpr bool passesPlain(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendUnicodeEscape(std::string& out, unsigned code) {
    const char esc[6] = {'\\', 'u', kHexDigits[(code >> 12) & 0xf], kHexDigits[(code >> 8) & 0xf],
                         kHexDigits[(code >> 4) & 0xf], kHexDigits[code & 0xf]};
    out.append(esc, sizeof esc);
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s[i] (overlong forms, surrogates and code
// points past U+10FFFF are not well-formed), or 0.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    // Read without a bounds check, so `i` must be below s.size(). Later bytes are read only after
    // `left` shows that they exist.
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t left = s.size() - i;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return left >= 2 && isContinuation(at(1)) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char b1 = at(1);
        // The lead byte narrows the range of the second. After E0, anything below A0 would be
        // overlong; after ED, anything above 9F would be a surrogate, so ED A0 80 (U+D800) gives
        // 0.
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return b1 >= lo && b1 <= hi && isContinuation(at(2)) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char b1 = at(1);
        // The same narrowing for four bytes: below 90 after F0 is overlong, and above 8F after F4
        // lies past U+10FFFF.
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return b1 >= lo && b1 <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
    }
    return 0;
}

void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t runStart = i;
        while (i < s.size() && passesPlain(static_cast<unsigned char>(s[i]))) ++i;
        // The run is empty when two bytes that need handling stand side by side; the append then
        // adds nothing.
        out.append(s.data() + runStart, i - runStart);
        if (i == s.size()) break;

        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                default: appendUnicodeEscape(out, c); break;  // other controls and < > &
            }
            ++i;
            continue;
        }
        const std::size_t n = sequenceLength(s, i);
        if (n == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // U+2028 and U+2029 end a line in JavaScript source, so they are always escaped.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        } else {
            out.append(s.data() + i, n);
        }
        i += n;
    }
    out.push_back('"');
}

// Keeps references, so the string and the settings must outlive it. After an error the string
// still holds the text written so far; removing it is left to EncodeTo.
class Writer {
public:
    Writer(std::string& out, const WriteSettings& settings) : out_(out), settings_(settings) {}

    // Picks the overload for the type the value holds. Containers call back into this method for
    // their children, which closes the recursion.
    boost::system::error_code Write(const Value& v, std::size_t depth) {
        return std::visit([&](const auto& x) { return write(x, depth); }, v.Data());
    }

private:
    boost::system::error_code write(std::nullptr_t, std::size_t) {
        out_.append("null");
        return {};
    }
    boost::system::error_code write(bool b, std::size_t) {
        out_.append(b ? "true" : "false");
        return {};
    }
    boost::system::error_code write(std::int64_t i, std::size_t) {
        fmt::format_to(std::back_inserter(out_), "{}", i);
        return {};
    }
    boost::system::error_code write(std::uint64_t u, std::size_t) {
        fmt::format_to(std::back_inserter(out_), "{}", u);
        return {};
    }
    boost::system::error_code write(double d, std::size_t) {
        if (!std::isfinite(d)) return WriteErrc::nonFinite;
        // Shortest text that reads back as the same double; fmt writes it as a valid
        // JSON number ("0.1", "1e+20", "-0").
        fmt::format_to(std::back_inserter(out_), "{}", d);
        return {};
    }
    boost::system::error_code write(const std::string& s, std::size_t) {
        appendString(out_, s);
        return {};
    }
    boost::system::error_code write(const Array& a, std::size_t depth) {
        // `depth` counts the containers already open around this one. With maxDepth 2, [[1]] is
        // written, but [[[]]] fails at its innermost array even though that is empty. Scalars do
        // not check the depth.
        if (depth >= settings_.maxDepth) return WriteErrc::tooDeep;
        out_.push_back('[');
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (k != 0) out_.push_back(',');
            if (auto ec = Write(a[k], depth + 1)) return ec;
        }
        out_.push_back(']');
        return {};
    }
    boost::system::error_code write(const Object& o, std::size_t depth) {
        if (depth >= settings_.maxDepth) return WriteErrc::tooDeep;
        out_.push_back('{');
        // Members go out in the order they are stored; nothing here sorts them or drops a repeated
        // name.
        for (std::size_t k = 0; k < o.size(); ++k) {
            if (k != 0) out_.push_back(',');
            appendString(out_, o[k].first);
            out_.push_back(':');
            if (auto ec = Write(o[k].second, depth + 1)) return ec;
        }
        out_.push_back('}');
        return {};
    }

    std::string& out_;
    const WriteSettings& settings_;
};

}  // namespace

const boost::system::error_category& WriteCategory() {
    // Error codes compare equal only when their categories match, so all of them refer to this one
    // object, built on the first call.
    static const WriteCategoryImpl category;
    return category;
}

// Found by argument-dependent lookup when a WriteErrc converts to an error_code; the plain `return
// WriteErrc::tooDeep` above relies on it.
boost::system::error_code make_error_code(WriteErrc e) {
    return {static_cast<int>(e), WriteCategory()};
}

boost::system::error_code EncodeTo(const Value& value, std::string& out, const WriteSettings& settings) {
    // Text that was in `out` before the call ends here, so a failure removes only what this call
    // added.
    const std::size_t before = out.size();
    Writer writer(out, settings);
    if (auto ec = writer.Write(value, 0)) {
        out.resize(before);
        return ec;
    }
    return {};
}

boost::system::result<std::string> Encode(const Value& value, const WriteSettings& settings) {
    std::string out;
    if (auto ec = EncodeTo(value, out, settings)) return ec;
    return out;
}

}  // namespace json
