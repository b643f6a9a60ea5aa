/*
 * Feeds values to the JSON writer and compares the exact bytes or the error code that come back.
 * The tests for plain text, escaping and doubles go through one helper that expects success, while
 * the tests for refused values and nesting call json::Encode directly because they need its error.
 * The table-driven tests put the row name in a SCOPED_TRACE, so a failure names the row that
 * broke. The tests share no state and can run in any order.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

using json::Array;
using json::Object;
using json::Value;

// The checks here are EXPECT because gtest's ASSERT macros need a function that returns void. The
// text after << is evaluated only on failure, so error() is not asked of a successful result. The
// fallback text is not valid JSON, so the caller's comparison fails as well.
std::string encoded(const Value& v) {
    auto r = json::Encode(v);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? *r : std::string("<failed>");
}

// Output is compared as bytes, so number style is part of the contract. The highest uint64 needs
// 64 significant bits and a double holds 53, so that row fails if integers pass through double.
// Whole doubles lose their fraction (3.0 gives 3), but -0.0 keeps its sign.
TEST(JsonWriter, WritesCompactText) {
    const struct {
        const char* name;
        Value value;
        std::string_view want;
    } cases[] = {
        {"default value is null", Value{}, "null"},
        {"null", Value(nullptr), "null"},
        {"true", Value(true), "true"},
        {"false", Value(false), "false"},
        {"zero", Value(0), "0"},
        {"negative int", Value(-42), "-42"},
        {"int64 lowest", Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"uint64 highest", Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"fraction", Value(0.1), "0.1"},
        {"whole double", Value(3.0), "3"},
        {"negative zero", Value(-0.0), "-0"},
        {"large double", Value(1e20), "1e+20"},
        {"small double", Value(1e-7), "1e-07"},
        {"empty string", Value(""), "\"\""},
        {"empty array", Value(Array{}), "[]"},
        {"empty object", Value(Object{}), "{}"},
        {"array without spaces", Value(Array{1, "a", nullptr, false}), "[1,\"a\",null,false]"},
        {"object keeps member order", Value(Object{{"b", 2}, {"a", 1}}), "{\"b\":2,\"a\":1}"},
        {"nested", Value(Object{{"k", Array{Object{{"x", Array{}}}}}}), "{\"k\":[{\"x\":[]}]}"},
        {"keys are escaped too", Value(Object{{"<\"k\">", true}}), "{\"\\u003c\\\"k\\\"\\u003e\":true}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(c.value), c.want);
    }
}

TEST(JsonWriter, EscapesStrings) {
    // A hex escape swallows every hex digit that follows, so inputs with a "b" after the escape
    // are split into two literals. The row starting with \x00 passes its length, since a
    // string_view built from a plain literal would stop at the zero byte.
    const struct {
        const char* name;
        std::string_view in;
        std::string_view want;  // without the surrounding quotes
    } cases[] = {
        {"plain ASCII", "abc XYZ 019 ~", "abc XYZ 019 ~"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"HTML characters", "<a href=x>&amp;", "\\u003ca href=x\\u003e\\u0026amp;"},
        {"short control escapes", "\n\r\t", "\\n\\r\\t"},
        {"other control characters", std::string_view("\x00\x01\x08\x0c\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
        {"DEL is not a control character here", "\x7f", "\x7f"},
        {"slash left alone", "/a/b", "/a/b"},
        {"two-byte UTF-8 kept", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte UTF-8 kept", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte UTF-8 kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"line separator", "a\xE2\x80\xA8" "b", "a\\u2028b"},
        {"paragraph separator", "\xE2\x80\xA9", "\\u2029"},
        {"neighbour of the separators kept", "\xE2\x80\xAA", "\xE2\x80\xAA"},
        {"lone continuation byte", "a\x80" "b", "a\\ufffdb"},
        {"invalid lead byte", "\xFF", "\\ufffd"},
        {"lead byte past U+10FFFF", "\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"overlong two-byte form, one per byte", "\xC0\xAF", "\\ufffd\\ufffd"},
        {"overlong three-byte form", "\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
        {"encoded surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"code point past U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"truncated sequence at the end", "x\xE2\x82", "x\\ufffd\\ufffd"},
        {"truncated sequence before ASCII", "\xE2\x82z", "\\ufffd\\ufffdz"},
        {"valid sequence right after an invalid byte", "\xFF\xC3\xA9", "\\ufffd\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(Value(c.in)), "\"" + std::string(c.want) + "\"");
    }
}

TEST(JsonWriter, DoublesReadBackExactly) {
    for (double d : {0.1, 1.0 / 3.0, -2.5e-300, DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 123456789.125, 1e21}) {
        SCOPED_TRACE(d);
        const std::string text = encoded(Value(d));
        // strtod accepts "inf" and "nan" and stops quietly at trailing junk, so "0.1x" would still
        // read back as 0.1. Checking the characters first closes that gap.
        EXPECT_EQ(text.find_first_not_of("0123456789.e+-"), std::string::npos) << text;
        // Compared with == and no tolerance: the digits written must be enough to identify this
        // very double, down to the smallest subnormal.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), d);
    }
}

// In the last row the bad number comes after "a":1 and "x", which encode well, so the error is
// found when part of the text could already have been produced.
TEST(JsonWriter, RefusesValuesWithoutJsonFormAndWritesNoBytes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        Value value;
        json::WriteErrc want;
    } cases[] = {
        {"NaN", Value(nan), json::WriteErrc::nonFinite},
        {"infinity", Value(inf), json::WriteErrc::nonFinite},
        {"negative infinity", Value(-inf), json::WriteErrc::nonFinite},
        {"NaN deep inside after good members", Value(Object{{"a", 1}, {"b", Array{"x", Object{{"c", nan}}}}}),
         json::WriteErrc::nonFinite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = json::Encode(c.value);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want);
        // Starting from a non-empty string exposes both a partial append and a cleared output.
        std::string out = "kept";
        EXPECT_EQ(json::EncodeTo(c.value, out), c.want);
        EXPECT_EQ(out, "kept");
    }
}

TEST(JsonWriter, NestingIsBoundedBySettings) {
    // Wraps the number 1 in depth arrays: depth 2 goes 1, [1], [[1]]. The number itself is not a
    // level.
    auto nested = [](int depth) {
        Value v = 1;
        for (int k = 0; k < depth; ++k) {
            Array a;
            a.push_back(std::move(v));
            v = Value(std::move(a));
        }
        return v;
    };
    // The limit is inclusive: with 3, three arrays pass and the fourth is refused.
    const json::WriteSettings settings{3};
    EXPECT_EQ(json::Encode(nested(3), settings).value(), "[[[1]]]");
    const auto tooDeep = json::Encode(nested(4), settings);
    ASSERT_FALSE(tooDeep.has_value());
    EXPECT_EQ(tooDeep.error(), json::WriteErrc::tooDeep);
    // The default allows nesting far beyond any response value.
    EXPECT_TRUE(json::Encode(nested(500)).has_value());
}

TEST(JsonWriter, EncodeToAppends) {
    std::string out = "x=";
    // The result converts to false when there was no error, so EXPECT_FALSE here means success.
    EXPECT_FALSE(json::EncodeTo(Value(Array{1, 2}), out));
    EXPECT_EQ(out, "x=[1,2]");
}

}  // namespace
