/*
 * Checks an incremental JSON scanner: what it accepts, where it reports a break, and how much
 * input it takes before it stops asking. Text is fed in chunks to one Scanner, each call passing
 * everything held so far, until the status is no longer needMore; Finish then decides what the end
 * of the input means. Results are offsets from the start of the text, so they must not depend on
 * how it was cut. Further tests cover the nesting limit, closing brackets at great depth, and the
 * observer that is told of top-level members.
 */
#include "platform/json/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace json {
namespace {

// What one run produced, copied out so that it outlives both the scanner and the text it was fed.
// The value stays empty and the offset 0 unless the status gives them a meaning.
struct Outcome {
    ScanStatus status;
    std::string value;        // the value's bytes, when complete
    std::size_t offset = 0;   // the offending byte, on a syntax error
    std::size_t fed = 0;      // bytes handed to the scanner before it stopped asking
};

// Hands `text` to a scanner in chunks of `chunk` bytes, as reads would bring them, and
// stops as soon as the scanner no longer asks for more.
Outcome scanInChunks(const std::string& text, std::size_t chunk, const ReadSettings& settings = {}) {
    Scanner scanner(settings);
    std::string held;
    ScanStatus status = ScanStatus::needMore;
    // The chunk size must not be 0, or the loop would never advance. Empty text skips the loop and
    // goes straight to Finish.
    for (std::size_t at = 0; at < text.size() && status == ScanStatus::needMore; at += chunk) {
        held += text.substr(at, chunk);
        // Passes the whole text so far, not just the new chunk. Appending may move the string's
        // storage, so the pointer is taken afresh for each call.
        status = scanner.Scan(held.data(), held.size());
    }
    // Still asking after the last chunk means that the end itself must decide: "123" becomes
    // complete, "1." an unexpected end, and white space alone the end of the input.
    if (status == ScanStatus::needMore) {
        status = scanner.Finish();
    }
    // The bytes fed are a multiple of the chunk size or the whole text, so only with chunks of one
    // byte do they show exactly where the scanner stopped.
    Outcome out{status, {}, 0, held.size()};
    if (status == ScanStatus::complete) {
        out.value = held.substr(scanner.ValueBegin(), scanner.ValueEnd() - scanner.ValueBegin());
    } else if (status == ScanStatus::syntaxError) {
        out.offset = scanner.ErrorOffset();
    }
    return out;
}

// A row is built by one of the four helpers below, each of which fixes the status and leaves the
// parts that do not apply empty or 0.
struct Row {
    const char* name;
    std::string text;
    ScanStatus status;
    std::string value;        // for complete
    std::size_t offset = 0;   // for syntaxError
};

// The expected value is given apart from the text, because white space ahead and bytes after the
// value do not belong to it.
Row complete(const char* name, std::string text, std::string value) {
    return {name, std::move(text), ScanStatus::complete, std::move(value), 0};
}
// The offset counts from 0 and names the first byte that cannot continue the text: in "[1,]" it is
// the bracket at 3, not the comma.
Row broken(const char* name, std::string text, std::size_t offset) {
    return {name, std::move(text), ScanStatus::syntaxError, {}, offset};
}
// For a value that has begun and is cut off while still valid so far.
Row endsEarly(const char* name, std::string text) {
    return {name, std::move(text), ScanStatus::unexpectedEnd, {}, 0};
}
// For input in which no value ever begins, which is kept apart from one that is cut off.
Row nothing(const char* name, std::string text) {
    return {name, std::move(text), ScanStatus::endOfInput, {}, 0};
}

const std::vector<Row>& rows() {
    // Context decides what ends a number. At the top level "01" is complete as "0", because the
    // value is over and the rest is not looked at; in "[01]" the 1 stands where only white space,
    // a comma or a bracket may follow, so it breaks at offset 2. Likewise "truex" completes, while
    // "nul1" breaks at 3, inside the literal. Bytes from 0x80 are accepted within strings but not
    // outside them.
    static const std::vector<Row> table = {
        complete("empty object", "{}", "{}"),
        complete("empty array", "[]", "[]"),
        complete("the four white space bytes ahead", " \t\r\n{}", "{}"),
        complete("white space inside", "{ \"a\" :\t[ 1 ,\r\n2 ] }", "{ \"a\" :\t[ 1 ,\r\n2 ] }"),
        complete("nested mixed", R"({"a":{"b":[true,false,null,{}]},"c":[]})", R"({"a":{"b":[true,false,null,{}]},"c":[]})"),
        complete("every number form", "[0,-0,1,-12,0.5,-0.25,1e3,1E+3,1e-3,-12.5E10,10]", "[0,-0,1,-12,0.5,-0.25,1e3,1E+3,1e-3,-12.5E10,10]"),
        complete("every escape", R"(["\"\\\/\b\f\n\r\t\u00aF\uD83D\uDE00"])", R"(["\"\\\/\b\f\n\r\t\u00aF\uD83D\uDE00"])"),
        complete("bytes from 0x80 pass the grammar", "[\"\xff\xfe\x80\xc0\"]", "[\"\xff\xfe\x80\xc0\"]"),
        complete("an object ends at its bracket, garbage after it", "{}garbage", "{}"),
        complete("a second value after the first", "{\"a\":1} {\"b\":2}", "{\"a\":1}"),
        complete("a number ends at the end", "123", "123"),
        complete("a number ends at white space", "123 ", "123"),
        complete("a number ends at any byte that cannot continue it", "12x", "12"),
        complete("zero cannot take more digits", "01", "0"),
        complete("a fraction ends at a second point", "1.5.", "1.5"),
        complete("an exponent ends at a point", "1e5.", "1e5"),
        complete("a literal ends at any byte after it", "truex", "true"),
        complete("null at the end", "null", "null"),
        complete("a string ends at the byte after its quote", "\"ab\"c", "\"ab\""),
        complete("a string at the end", "\"ab\"", "\"ab\""),
        nothing("empty", ""),
        nothing("white space alone", " \t\r\n "),
        broken("byte-order mark", "\xEF\xBB\xBF{}", 0),
        broken("vertical tab is no white space", "\v{}", 0),
        broken("form feed is no white space", "\f{}", 0),
        broken("no-break space is no white space", "\xC2\xA0{}", 0),
        broken("upper-case literal", "True", 0),
        broken("mixed-case null", "[nUll]", 2),
        broken("literal broken inside", "nul1", 3),
        broken("plus sign in front", "+1", 0),
        broken("minus without digits", "-x", 1),
        broken("point without digits", "1.x", 2),
        broken("point before exponent", "[1.e5]", 3),
        broken("exponent without digits", "1ex", 2),
        broken("exponent sign without digits", "[1e+]", 4),
        broken("leading zero inside an array", "[01]", 2),
        broken("hexadecimal", "[0x10]", 2),
        broken("NaN", "[NaN]", 1),
        broken("Infinity", "[-Infinity]", 2),
        broken("point first", "[.5]", 1),
        broken("trailing comma in array", "[1,]", 3),
        broken("trailing comma in object", "{\"a\":1,}", 7),
        broken("missing colon", "{\"a\" 1}", 5),
        broken("bare key", "{a:1}", 1),
        broken("single quotes", "{'a':1}", 1),
        broken("object closed by a square bracket", "{\"a\":1]", 6),
        broken("array closed by a brace", "[1}", 2),
        broken("missing comma", "[1 2]", 3),
        broken("raw tab in a string", "\"a\tb\"", 2),
        broken("raw line feed in a key", "{\"a\nb\":1}", 3),
        broken("raw NUL in a string", std::string("[\"a\0\"]", 5), 3),
        broken("unknown escape", "[\"\\x\"]", 3),
        broken("escaped single quote", "[\"\\'\"]", 3),
        broken("u escape with a bad digit", "[\"\\u12G4\"]", 6),
        broken("u escape cut by the quote", "[\"\\u12\"]", 6),
        broken("a closing bracket first", "]", 0),
        broken("comma first", ",", 0),
        endsEarly("open object", "{"),
        endsEarly("open array after a comma", "[1,"),
        endsEarly("open string", "\"abc"),
        endsEarly("string ended after a backslash", "\"\\"),
        endsEarly("string ended inside a u escape", "\"\\u12"),
        endsEarly("literal cut short", "tru"),
        endsEarly("minus alone", "-"),
        endsEarly("number ended at its point", "1."),
        endsEarly("number ended at its exponent mark", "1e"),
        endsEarly("number ended at its exponent sign", "1e+"),
        endsEarly("key without colon", "{\"a\""),
        endsEarly("key without value", "{\"a\":"),
        endsEarly("number inside an open array", "[1"),
    };
    return table;
}

TEST(Scanner, FollowsTheGrammarWhateverTheChunks) {
    for (const Row& row : rows()) {
        // Chunks of one byte put a cut inside every escape, literal and number, so the scanner has
        // to carry its state across calls at each such point. The last size hands over the text in
        // one piece; the maximum keeps it at 1 for the empty text.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  std::max<std::size_t>(row.text.size(), 1)}) {
            SCOPED_TRACE(::testing::Message() << row.name << ", chunks of " << chunk);
            const Outcome out = scanInChunks(row.text, chunk);
            EXPECT_EQ(out.status, row.status);
            // The value and the offset are compared only for the status that defines them.
            if (row.status == ScanStatus::complete) {
                EXPECT_EQ(out.value, row.value);
            }
            if (row.status == ScanStatus::syntaxError) {
                EXPECT_EQ(out.offset, row.offset);
            }
        }
    }
}

// An object or array is over at its own bracket, so the nine bytes of {"a":[1]} are enough. A
// number, string or literal at the top level takes one byte more. In the last case x is at offset
// 3, so the fourth byte ends the scan.
TEST(Scanner, StopsAskingAtTheByteThatCompletesOrBreaks) {
    // One byte at a time: the scanner stops asking once the value is complete or broken,
    // so it never sees what lies beyond.
    EXPECT_EQ(scanInChunks("{\"a\":[1]}rest", 1).fed, 9u);
    EXPECT_EQ(scanInChunks("123 rest", 1).fed, 4u);  // the space is needed to end the number
    EXPECT_EQ(scanInChunks("\"s\"rest", 1).fed, 4u);  // a lone string waits for one byte more
    EXPECT_EQ(scanInChunks("null rest", 1).fed, 5u);
    EXPECT_EQ(scanInChunks("[1,x,2]", 1).fed, 4u);
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// The limit is inclusive: 10000 open levels are accepted and the bracket that would open one more
// is the error, reported at that bracket and not at the end of the text.
TEST(Scanner, NestingLimitCountsTheOuterLevel) {
    const std::size_t limit = ReadSettings{}.maxDepth;
    // Pins the default; the offsets below are computed from it.
    ASSERT_EQ(limit, 10000u);

    const std::string deepest = repeat("[", limit) + repeat("]", limit);
    EXPECT_EQ(scanInChunks(deepest, 4096).status, ScanStatus::complete);

    const Outcome tooDeep = scanInChunks(repeat("[", limit + 1) + repeat("]", limit + 1), 4096);
    EXPECT_EQ(tooDeep.status, ScanStatus::syntaxError);
    EXPECT_EQ(tooDeep.offset, limit);  // the bracket that opens level 10001

    // Inside a member no field would take: the outer object is the first level.
    const std::string member = "{\"skipped\":" + repeat("[", limit - 1) + repeat("]", limit - 1) + "}";
    // The outer object takes one level, which leaves limit - 1 for the arrays inside.
    EXPECT_EQ(scanInChunks(member, 4096).status, ScanStatus::complete);
    const Outcome memberTooDeep = scanInChunks("{\"skipped\":" + repeat("[", limit) + repeat("]", limit) + "}", 4096);
    EXPECT_EQ(memberTooDeep.status, ScanStatus::syntaxError);
    // The text before the first bracket is 11 bytes long. Its object is level 1, so the bracket at
    // index i of the run opens level i + 2, and level 10001 comes at i = 9999, offset 11010.
    EXPECT_EQ(memberTooDeep.offset, 11 + limit - 1);
}

TEST(Scanner, KeepsTrackOfObjectsAndArraysFarBeyondTheInlineLevels) {
    // Alternating levels well past the first few hundred, so that the kind of every
    // level must be remembered to accept the right closing bracket.
    const std::size_t levels = 3000;
    // Each repeat opens an object and an array, 6000 levels in all, which is still below the
    // default limit of 10000.
    const std::string open = repeat("{\"k\":[", levels);
    const std::string close = repeat("]}", levels);
    EXPECT_EQ(scanInChunks(open + "1" + close, 1000).status, ScanStatus::complete);

    // Swapping the two innermost closers breaks at the first of them.
    const std::string swapped = open + "1" + "}]" + close.substr(2);
    const Outcome out = scanInChunks(swapped, 1000);
    EXPECT_EQ(out.status, ScanStatus::syntaxError);
    EXPECT_EQ(out.offset, open.size() + 1);
}

// Objects and arrays count against the same limit. With a depth of 2 the outer array and the
// object fill it, and the bracket at offset 6 would be the third level.
TEST(Scanner, TheNestingLimitIsASetting) {
    ReadSettings settings;
    settings.maxDepth = 2;
    EXPECT_EQ(scanInChunks("[[1]]", 1, settings).status, ScanStatus::complete);
    const Outcome out = scanInChunks("[{\"a\":[]}]", 1, settings);
    EXPECT_EQ(out.status, ScanStatus::syntaxError);
    EXPECT_EQ(out.offset, 6u);
}

// Copies the bytes of each reported member, since the input pointer refers to the caller's string,
// which may move when the next chunk is appended.
struct Recorder final : MemberObserver {
    std::vector<std::pair<std::string, std::string>> members;
    void Member(const char* input, std::size_t keyBegin, std::size_t keyEnd, std::size_t valueBegin,
                std::size_t valueEnd) override {
        members.emplace_back(std::string(input + keyBegin, keyEnd - keyBegin),
                             std::string(input + valueBegin, valueEnd - valueBegin));
    }
};

using Members = std::vector<std::pair<std::string, std::string>>;

// Needs no Finish, because members are reported during Scan. The status is dropped, so the result
// is whatever was reported before the scan completed, broke or ran out of text.
Members observe(const std::string& text, std::size_t chunk) {
    // Declared ahead of the scanner, which holds a pointer to it, so it is destroyed after the
    // scanner.
    Recorder recorder;
    Scanner scanner({}, &recorder);
    std::string held;
    ScanStatus status = ScanStatus::needMore;
    for (std::size_t at = 0; at < text.size() && status == ScanStatus::needMore; at += chunk) {
        held += text.substr(at, chunk);
        status = scanner.Scan(held.data(), held.size());
    }
    return recorder.members;
}

// Only members of the outermost object are reported: c and d appear just as bytes within the value
// of their parent. A key comes without its quotes but with its escapes unresolved, while a string
// value keeps its quotes. White space around keys and values is in neither range.
TEST(Scanner, ReportsEachTopLevelMemberWhenItsValueIsComplete) {
    const std::string text =
        R"( { "a" : 1 , "b\"q":{"c":[2,{"d":3}]},"e":"x","f":true ,"g":[],"h":-1.5e3} )";
    const Members expected = {{"a", "1"},   {"b\\\"q", R"({"c":[2,{"d":3}]})"}, {"e", "\"x\""},
                              {"f", "true"}, {"g", "[]"},                      {"h", "-1.5e3"}};
    // A value may be spread over several calls, yet it must be reported once and whole, so all
    // chunk sizes expect the same list.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4}, text.size()}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(observe(text, chunk), expected);
    }
    EXPECT_TRUE(observe(R"([{"a":1},2])", 1).empty());   // a top-level array has no members
    EXPECT_EQ(observe(R"({"a":1,"b":x})", 1), (Members{{"a", "1"}}));  // up to the break
}

}  // namespace
}  // namespace json
