/*
 * Checks how JSON text fills a record through a table of fields: which keys name a field, which
 * values fit it, and what is left in the record after a failure. Most tests are tables of rows
 * handed to runRows, which decodes each text twice, once straight from the text and once from a
 * value already delimited by a Scanner, and expects the same error and record from both. The
 * string rules and the starting values of a record go through DecodeText alone. The last test
 * exercises the case folding that key matching relies on.
 */
#include "platform/json/case_fold.h"
#include "platform/json/decode.h"
#include "platform/json/fields.h"
#include "platform/json/scanner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace json {
namespace {

// A record of its own, with keys that exercise folding: s and k have non-ASCII
// members in their orbits, the underscore has none, and the last key is not ASCII.
struct Probe {
    std::int64_t id = 0;
    std::string name;
    std::int64_t maxSize = 0;
    std::string kind;
    std::string grosse;

    // Compares every member, so a row also fails when a field that its text never named has
    // changed from the default.
    bool operator==(const Probe&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Probe.
// Without it a failed comparison would show the record as raw bytes.
void PrintTo(const Probe& p, std::ostream* os) {
    *os << "{id=" << p.id << " name=\"" << p.name << "\" maxSize=" << p.maxSize << " kind=\"" << p.kind
        << "\" grosse=\"" << p.grosse << "\"}";
}

// A key is independent of the member's name: maxSize is reached only through "max_size". The last
// key is split into two literals because a hex escape takes in every hex digit that follows;
// unsplit, the e would become part of the \x9F escape.
constexpr Field kProbeFields[] = {
    Bind<&Probe::id>("id"),
    Bind<&Probe::name>("name"),
    Bind<&Probe::maxSize>("max_size"),
    Bind<&Probe::kind>("kind"),
    Bind<&Probe::grosse>("gr\xC3\xB6\xC3\x9F" "e"),  // größe
};

// The expected record counts on failure too: a mismatch keeps what the other members filled, while
// a syntax error leaves the record at its defaults.
struct Row {
    const char* name;
    std::string text;
    boost::system::error_code error;
    Probe expected;
};

// The remaining members stay at their defaults, so the row also asserts that nothing else was
// filled.
Probe withId(std::int64_t id) { return Probe{id, {}, 0, {}, {}}; }
Probe withName(std::string name) { return Probe{0, std::move(name), 0, {}, {}}; }

// Every row goes through both ways of filling: members noted while the scanner reads
// (DecodeText), and a separate pass over the scanned value (FillRecord).
void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        // Rows share the same assertion lines, so the trace is what tells which row failed.
        SCOPED_TRACE(row.name);
        Probe probe;
        const DecodeResult result = DecodeText(row.text, kProbeFields, probe);
        EXPECT_EQ(result.error, row.error) << result.error.message();
        EXPECT_EQ(probe, row.expected);

        Scanner scanner;
        ScanStatus status = scanner.Scan(row.text.data(), row.text.size());
        // A literal or number at the very end of the text might still go on, so Scan asks for more
        // and Finish settles it. The text "null" takes this path; "{}" is complete at its brace.
        if (status == ScanStatus::needMore) {
            status = scanner.Finish();
        }
        // Rows whose text breaks the grammar or is cut short have no value to hand on, so they are
        // checked by DecodeText alone.
        if (status == ScanStatus::complete) {
            Probe second;
            // Cuts off the white space around the value. For " \n null \t" the bounds are 3 and 7,
            // which leaves the four bytes of null.
            const std::string_view value(row.text.data() + scanner.ValueBegin(),
                                         scanner.ValueEnd() - scanner.ValueBegin());
            EXPECT_EQ(FillRecord(value, kProbeFields, &second), row.error) << "in a separate pass";
            EXPECT_EQ(second, row.expected) << "in a separate pass";
        }
    }
}

// A default-constructed error code means success; the enumerators below convert to codes that
// compare equal to what the decoder returns.
const boost::system::error_code kOk;
const boost::system::error_code kMismatch = ReadErrc::mismatch;
const boost::system::error_code kNotObject = ReadErrc::notObject;
const boost::system::error_code kSyntax = ReadErrc::syntax;

// A top-level null counts as success and fills nothing, while every other non-object here is
// refused, even an array whose element would fit. The skipped members carry brackets and an
// escaped quote inside strings, so a skip that merely counted brackets would lose its place before
// reaching id.
TEST(FillRecord, TopLevelValue) {
    runRows({
        {"empty object", "{}", kOk, {}},
        {"null", "null", kOk, {}},
        {"null with white space around", " \n null \t", kOk, {}},
        {"array", "[]", kNotObject, {}},
        {"array holding a fitting object", "[{\"id\":1}]", kNotObject, {}},
        {"string", "\"id\"", kNotObject, {}},
        {"number", "12", kNotObject, {}},
        {"true", "true", kNotObject, {}},
        {"false", "false", kNotObject, {}},
        {"all fields", "{\"id\":1,\"name\":\"n\",\"max_size\":-3,\"kind\":\"k\",\"gr\xC3\xB6\xC3\x9F" "e\":\"g\"}",
         kOk, Probe{1, "n", -3, "k", "g"}},
        {"members in any order", "{\"kind\":\"k\",\"id\":2}", kOk, Probe{2, {}, 0, "k", {}}},
        {"unknown members of every kind skipped",
         R"({"x":{"a":[1,{"b":"}]"}],"c":null},"y":"\"]}","z":[[],{}],"w":-1.5e3,"v":true,"id":4})", kOk,
         withId(4)},
    });
}

TEST(FillRecord, KeyMatching) {
    runRows({
        {"exact", "{\"max_size\":1}", kOk, Probe{0, {}, 1, {}, {}}},
        {"upper case", "{\"MAX_SIZE\":1}", kOk, Probe{0, {}, 1, {}, {}}},
        {"mixed case", "{\"Max_sIZE\":1}", kOk, Probe{0, {}, 1, {}, {}}},
        {"underscore left out names nothing", "{\"maxsize\":1,\"MaxSize\":2}", kOk, {}},
        {"another separator names nothing", "{\"max-size\":1}", kOk, {}},
        {"long s matches s", "{\"max_\xC5\xBFize\":5}", kOk, Probe{0, {}, 5, {}, {}}},
        {"escaped long s matches s", "{\"max_\\u017fize\":5}", kOk, Probe{0, {}, 5, {}, {}}},
        {"Kelvin sign matches k", "{\"\xE2\x84\xAAind\":\"x\"}", kOk, Probe{0, {}, 0, "x", {}}},
        {"escaped Kelvin sign matches k", "{\"\\u212Aind\":\"x\"}", kOk, Probe{0, {}, 0, "x", {}}},
        {"dotless i does not match i", "{\"\xC4\xB1" "d\":1}", kOk, {}},
        {"dotted capital I does not match i", "{\"\xC4\xB0" "d\":1}", kOk, {}},
        {"non-ASCII key folded", "{\"GR\xC3\x96\xC3\x9F" "E\":\"g\"}", kOk, Probe{0, {}, 0, {}, "g"}},
        {"capital sharp s matches sharp s", "{\"gr\xC3\xB6\xE1\xBA\x9E" "e\":\"g\"}", kOk, Probe{0, {}, 0, {}, "g"}},
        {"ss is not sharp s under simple folding", "{\"gr\xC3\xB6ss" "e\":\"g\"}", kOk, {}},
        {"escapes resolved before matching", "{\"n\\u0061m\\u0065\":\"a\"}", kOk, withName("a")},
        {"escaped upper case", "{\"\\u004eAME\":\"a\"}", kOk, withName("a")},
        {"key with an invalid byte names nothing", "{\"nam\xFF\":\"a\"}", kOk, {}},
        {"key with a NUL escape names nothing", "{\"name\\u0000\":\"a\"}", kOk, {}},
        {"long escaped key skipped", "{\"" + std::string(300, 'x') + "\\n\":\"a\",\"id\":1}", kOk, withId(1)},
        {"prefix names nothing", "{\"nam\":\"a\",\"names\":\"b\"}", kOk, {}},
    });
}

// The number's spelling decides, not just its value: 1e3 and 12.0 are whole numbers, yet a point
// or an exponent is a mismatch. The range is that of a signed 64-bit integer, so
// 9223372036854775807 fits and the next number up fails instead of wrapping or being clamped. A
// mismatch leaves id at 0, as does null, but null is no error.
TEST(FillRecord, IntegerField) {
    runRows({
        {"zero", "{\"id\":0}", kOk, withId(0)},
        {"minus zero gives zero", "{\"id\":-0}", kOk, withId(0)},
        {"largest", "{\"id\":9223372036854775807}", kOk, withId(INT64_MAX)},
        {"smallest", "{\"id\":-9223372036854775808}", kOk, withId(INT64_MIN)},
        {"one above the largest", "{\"id\":9223372036854775808}", kMismatch, {}},
        {"one below the smallest", "{\"id\":-9223372036854775809}", kMismatch, {}},
        {"far out of range", "{\"id\":123456789012345678901234567890}", kMismatch, {}},
        {"exponent", "{\"id\":1e3}", kMismatch, {}},
        {"capital exponent", "{\"id\":1E3}", kMismatch, {}},
        {"fraction of zero", "{\"id\":12.0}", kMismatch, {}},
        {"fraction", "{\"id\":1.5}", kMismatch, {}},
        {"string of digits", "{\"id\":\"12\"}", kMismatch, {}},
        {"true", "{\"id\":true}", kMismatch, {}},
        {"array", "{\"id\":[1]}", kMismatch, {}},
        {"object", "{\"id\":{\"id\":1}}", kMismatch, {}},
        {"null leaves the field", "{\"id\":null}", kOk, {}},
    });
}

// A mismatch is remembered without stopping the pass: the value is skipped to its matching bracket
// and the members after it are still applied, so id ends as 3 although the result is an error.
TEST(FillRecord, StringField) {
    runRows({
        {"empty", "{\"name\":\"\"}", kOk, {}},
        {"number", "{\"name\":12}", kMismatch, {}},
        {"true", "{\"name\":true}", kMismatch, {}},
        {"null leaves the field", "{\"name\":null}", kOk, {}},
        {"object skipped whole, later members still fill", "{\"name\":{\"id\":5},\"id\":3}", kMismatch, withId(3)},
        {"array skipped whole", "{\"name\":[\"a\",{\"id\":5}],\"id\":3}", kMismatch, withId(3)},
    });
}

// Each member is applied over the result of the one before, and a null or a mismatch leaves that
// earlier result standing. In the row of many repeats id runs from 1 to 9, the string "x" then
// fails without clearing the 9, and name and kind are still set after it. The error stays even
// though later members fit.
TEST(FillRecord, RepeatedMembersApplyInOrder) {
    runRows({
        {"last string wins", "{\"name\":\"a\",\"name\":\"b\"}", kOk, withName("b")},
        {"later null keeps the string", "{\"name\":\"a\",\"name\":null}", kOk, withName("a")},
        {"keys that fold alike", "{\"name\":\"a\",\"NAME\":\"b\"}", kOk, withName("b")},
        {"later mismatch keeps the string and fails", "{\"name\":\"a\",\"name\":1}", kMismatch, withName("a")},
        {"longer then shorter string", "{\"name\":\"abcdefghijklmnopqrstuvwxyz\",\"name\":\"z\"}", kOk, withName("z")},
        {"last integer wins", "{\"id\":1,\"id\":2}", kOk, withId(2)},
        {"more repeats than members are noted",
         "{\"id\":1,\"name\":\"a\",\"id\":2,\"ID\":3,\"id\":4,\"Id\":5,\"id\":6,\"iD\":7,\"id\":8,\"id\":9,"
         "\"id\":\"x\",\"name\":\"b\",\"kind\":\"k\"}",
         kMismatch, Probe{9, "b", 0, "k", {}}},
        {"later out-of-range keeps the integer", "{\"id\":1,\"id\":1e2}", kMismatch, withId(1)},
        {"mismatch first, the rest still filled", "{\"id\":\"1\",\"name\":\"n\",\"max_size\":2,\"kind\":\"k\"}",
         kMismatch, Probe{0, "n", 2, "k", {}}},
    });
}

// Unlike a mismatch, a grammar error anywhere in the value undoes nothing because nothing may have
// been stored: id and name stand well before the break, yet both are expected at their defaults.
// Filling must therefore wait until the whole value has been accepted.
TEST(FillRecord, GrammarBreakLeavesEveryFieldUnset) {
    runRows({
        {"bad literal after filled members", "{\"id\":5,\"name\":\"x\",\"z\":tru}", kSyntax, {}},
        {"raw tab late in the value", "{\"id\":5,\"name\":\"x\",\"kind\":\"a\tb\"}", kSyntax, {}},
        {"bad escape in a skipped member", "{\"id\":5,\"z\":\"\\q\"}", kSyntax, {}},
        {"cut before the closing brace", "{\"id\":5,\"name\":\"x\"", ReadErrc::unexpectedEnd, {}},
        {"byte-order mark", "\xEF\xBB\xBF{\"id\":5}", kSyntax, {}},
    });
}

TEST(FillRecord, FieldsNotNamedKeepTheirValue) {
    // Starts from values other than the defaults, which tells a field left alone from one reset to
    // zero or empty.
    Probe probe{9, "kept", 8, {}, {}};
    ASSERT_TRUE(DecodeText("{\"kind\":\"k\",\"name\":null}", kProbeFields, probe).ok());
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(probe, (Probe{9, "kept", 8, "k", {}}));
}

// An exact match anywhere in the table is preferred to a folded match earlier in it; only without
// an exact one does table order decide.
TEST(FillRecord, ExactKeyBeatsFoldedOne) {
    struct Pair {
        std::string upper;
        std::string lower;
    };
    // The order matters here: "kind" also folds to the first entry, so a search that took the
    // first folded match would store "a" in upper. "KIND" equals neither key exactly and goes to
    // the first entry.
    constexpr Field fields[] = {Bind<&Pair::upper>("Kind"), Bind<&Pair::lower>("kind")};
    Pair exact;
    ASSERT_TRUE(DecodeText("{\"kind\":\"a\"}", fields, exact).ok());
    EXPECT_EQ(exact.upper, "");
    EXPECT_EQ(exact.lower, "a");
    Pair folded;
    ASSERT_TRUE(DecodeText("{\"KIND\":\"b\"}", fields, folded).ok());
    EXPECT_EQ(folded.upper, "b");  // the first field that folds alike
    EXPECT_EQ(folded.lower, "");
}

// Holds the string as sent and as stored, both possibly with NUL or ill-formed bytes, hence
// std::string and not a C string.
struct StringRow {
    const char* name;
    std::string json;  // the string's bytes between the quotes
    std::string decoded;
};

// Bad surrogates and ill-formed UTF-8 are replaced, not refused. A surrogate pair joins into one
// character: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8. A
// surrogate escape without its partner gives one U+FFFD, and what follows is still read on its
// own, so in "two high then a low" the second high one finds its pair. Ill-formed raw bytes give
// one U+FFFD per byte: E2 82 before x yields two.
TEST(FillRecord, StringRules) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<StringRow> rows = {
        {"plain", "GET /x?y=1", "GET /x?y=1"},
        {"simple escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {"u escapes of one to three bytes", R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
        {"u escape of zero gives NUL", R"(a\u0000b)", std::string("a\0b", 3)},
        {"surrogate pair gives one character", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        {"lower-case surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", R"(\uD83Dx)", fffd + "x"},
        {"lone high surrogate at the end", R"(\uD83D)", fffd},
        {"lone low surrogate", R"(\uDE00)", fffd},
        {"two high then a low", R"(\uD83D\uD83D\uDE00)", fffd + "\xF0\x9F\x98\x80"},
        {"high then an ordinary u escape", R"(\uD83D\u0041)", fffd + "A"},
        {"high then another escape", R"(\uD83D\n)", fffd + "\n"},
        {"low then high", R"(\uDE00\uD83D)", fffd + fffd},
        {"escaped tab", R"(a\tb)", "a\tb"},
        {"well-formed raw UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"raw 0xFF", "a\xFF" "b", "a" + fffd + "b"},
        {"lone continuation byte", "\x80", fffd},
        {"sequence cut short gives one per byte", "\xE2\x82" "x", fffd + fffd + "x"},
        {"sequence cut by the quote", "\xF0\x9F\x98", fffd + fffd + fffd},
        {"overlong two bytes", "\xC0\xAF", fffd + fffd},
        {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},
        {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"F5 lead byte", "\xF5\x80", fffd + fffd},
        {"invalid between valid ones", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + fffd + "\xC3\xA9"},
        {"DEL and non-ASCII escapes kept as bytes", "\x7F\\u007f", "\x7F\x7F"},
        {"long run", std::string(5000, 'a') + "\\n" + std::string(5000, 'b'), std::string(5000, 'a') + "\n" + std::string(5000, 'b')},
    };
    for (const StringRow& row : rows) {
        SCOPED_TRACE(row.name);
        Probe probe;
        const DecodeResult result = DecodeText("{\"name\":\"" + row.json + "\"}", kProbeFields, probe);
        // Success is part of the rule, since replaced bytes must not turn into an error. A failure
        // here ends the whole test, so later rows do not run.
        ASSERT_TRUE(result.ok()) << result.error.message();
        EXPECT_EQ(probe.name, row.decoded);
    }
}

// Folding maps all characters of an orbit to its smallest code point, so two characters match
// exactly when their results are equal. S (U+0053), s (U+0073) and long s (U+017F) all give
// U+0053. A character without a simple folding gives itself.
TEST(FoldCase, OrbitRepresentatives) {
    struct FoldRow {
        char32_t c;
        char32_t folded;
    };
    const FoldRow rows[] = {
        {U'a', U'A'}, {U'Z', U'Z'}, {U'_', U'_'}, {U'1', U'1'},
        {0x017F, U'S'},    // long s
        {0x212A, U'K'},    // Kelvin sign
        {0x00DF, 0x00DF},  // sharp s is the smallest of its orbit
        {0x1E9E, 0x00DF},  // capital sharp s
        {0x03C2, 0x03A3},  // final sigma
        {0x03C3, 0x03A3},
        {0x0131, 0x0131},  // dotless i: no simple folding
        {0x0130, 0x0130},  // dotted capital I: only a full folding
        {0x212B, 0x00C5},  // Angstrom sign
        {0x10428, 0x10400},
        {0xFFFD, 0xFFFD},
    };
    for (const FoldRow& row : rows) {
        // The casts make both sides plain numbers; since C++20 a char32_t can no longer be written
        // to a narrow stream, as the message does.
        EXPECT_EQ(static_cast<std::uint32_t>(FoldCase(row.c)), static_cast<std::uint32_t>(row.folded))
            << std::hex << static_cast<std::uint32_t>(row.c);
    }
    // The two strings are CF 82 and CE A3, which share no byte, so equality has to come from
    // decoding and folding, not from comparing bytes.
    EXPECT_TRUE(FoldEqual("\xCF\x82", "\xCE\xA3"));  // final sigma, capital sigma
    EXPECT_FALSE(FoldEqual("ab", "abc"));
    EXPECT_TRUE(FoldEqual("\xFF", "\xEF\xBF\xBD"));  // an ill-formed byte counts as U+FFFD
}

}  // namespace
}  // namespace json
