/*
 * Checks the reading of one JSON value from a body stream: when reading stops, which error wins,
 * and how the buffer grows. A ScriptedBody hands out prepared chunks and counts the reads, a
 * ValueReader collects and scans the bytes, and RunAwaitable drives the coroutine to its end. The
 * number and sizes of the reads are asserted as well as the result, since reading past the value
 * would be a failure even when the value is right. The last test decodes a large value into a
 * record along the same path.
 */
#include "platform/json/value_reader.h"

#include "platform/json/decode.h"
#include "tests/platform/json/scripted_body.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json {
namespace {

using testing::CutInto;
using testing::Chunk;
using testing::RunAwaitable;
using testing::ScriptedBody;

// An error from outside the JSON code, to show that a failure of the stream comes through
// unchanged.
const boost::system::error_code kReset = boost::asio::error::connection_reset;

// These three differ in what comes with the chunk's last byte: nothing, the end of the body, or an
// error.
Chunk bytes(std::string b) { return Chunk{std::move(b), false, {}}; }
Chunk withEnd(std::string b) { return Chunk{std::move(b), true, {}}; }
Chunk withError(std::string b) { return Chunk{std::move(b), false, kReset}; }

// The number of reads is checked on every outcome. The offset matters only for a syntax error and
// the value only on success.
struct Row {
    const char* name;
    std::vector<Chunk> chunks;
    boost::system::error_code error;  // expected
    std::size_t offset;               // expected on a syntax error
    std::size_t reads;                // how many reads the reader makes
    std::string value;                // the value's bytes on success
};

// The bytes of a read are scanned before its end or error counts, so a value completed by a
// failing read succeeds, and a syntax error in such a read wins over the error. If the value is
// still open, an error is returned as it is, while an end lets the scanner decide: "12" is
// complete at the end of the body but not at a reset.
TEST(ReadFirstValue, Outcomes) {
    const boost::system::error_code ok;
    const boost::system::error_code endOfInput = ReadErrc::endOfInput;
    const boost::system::error_code unexpectedEnd = ReadErrc::unexpectedEnd;
    const boost::system::error_code syntax = ReadErrc::syntax;
    // Every chunk is smaller than the first read's 512 bytes, so one chunk makes one read. Offsets
    // count across reads: {"a": is 5 bytes, so the x in the next chunk " x" is at 6.
    const std::vector<Row> rows = {
        {"empty body", {withEnd("")}, endOfInput, 0, 1, ""},
        {"body that ends at once, unscripted", {}, endOfInput, 0, 1, ""},
        {"white space alone, over two reads", {bytes(" \r\n"), withEnd("\t ")}, endOfInput, 0, 2, ""},
        {"object cut before its brace", {bytes("{\"a\":1"), withEnd("")}, unexpectedEnd, 0, 2, ""},
        {"object cut, end with the last bytes", {withEnd("{\"a\":[1,")}, unexpectedEnd, 0, 1, ""},
        {"syntax error stops the reading", {bytes("{\"a\":"), bytes(" x"), bytes("never read")}, syntax, 6, 2, ""},
        {"byte-order mark", {bytes("\xEF\xBB\xBF{}"), bytes("never read")}, syntax, 0, 1, ""},
        {"syntax error beats the error of the same read", {withError("{x")}, syntax, 1, 1, ""},
        {"read error inside the value", {bytes("{\"a\":"), withError("1")}, kReset, 0, 2, ""},
        {"read error before any byte", {withError("")}, kReset, 0, 1, ""},
        {"read error after white space", {withError("  ")}, kReset, 0, 1, ""},
        {"value completed by the read that fails", {bytes("{\"a\""), withError(":1}")}, ok, 0, 2, "{\"a\":1}"},
        {"value completed by the read that ends", {withEnd("[1]")}, ok, 0, 1, "[1]"},
        {"nothing read after the closing bracket", {bytes("{}"), withError("never read")}, ok, 0, 1, "{}"},
        {"rest of the completing read ignored", {bytes("{}garbage\x01\xff"), bytes("never read")}, ok, 0, 1, "{}"},
        {"second value ignored", {bytes("{\"a\":1} {\"b\":")}, ok, 0, 1, "{\"a\":1}"},
        {"number ended by the end alone", {bytes("12"), withEnd("")}, ok, 0, 2, "12"},
        {"number ended by the end of its read", {withEnd("-12")}, ok, 0, 1, "-12"},
        {"number ended by a byte of the next read", {bytes("12"), bytes("x"), bytes("never read")}, ok, 0, 2, "12"},
        {"number ended by an error waits for the error", {bytes("12"), withError("")}, kReset, 0, 2, ""},
        {"lone string waits for one byte more", {bytes("\"s\""), bytes("?"), bytes("never read")}, ok, 0, 2, "\"s\""},
        {"lone literal ended by the end", {bytes("null"), withEnd("")}, ok, 0, 2, "null"},
        {"read of no bytes and neither end nor error is the end", {bytes("{"), bytes("")}, unexpectedEnd, 0, 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedBody body(row.chunks);
        ValueReader reader;
        // The value's bytes stay in the reader, which is why it is created here and can be asked
        // for them after the coroutine has ended.
        const DecodeResult result = RunAwaitable(ReadFirstValue(body, reader));
        EXPECT_EQ(result.error, row.error) << result.error.message();
        if (row.error == syntax) {
            EXPECT_EQ(result.offset, row.offset);
        }
        EXPECT_EQ(body.Reads(), row.reads);
        if (result.ok()) {
            EXPECT_EQ(reader.Value(), row.value);
        }
    }
}

// A valid value of exactly `size` bytes: an array of one long string.
std::string arrayOfSize(std::size_t size) { return "[\"" + std::string(size - 4, 'x') + "\"]"; }

TEST(ReadFirstValue, BufferGrowsToTwiceItsCapacityPlusTheMinimumFree) {
    // Reads that fill the buffer each time: every read asks for all the free space.
    ScriptedBody filling = ScriptedBody::Filling(arrayOfSize(20000));
    ValueReader reader;
    ASSERT_TRUE(RunAwaitable(ReadFirstValue(filling, reader)).ok());
    // Each new capacity is twice the old one plus 512: 512, 1536, 3584, 7680, 15872, 32256. With a
    // full buffer the free space is the difference, for example 1536 - 512 = 1024. The first five
    // reads take 15872 bytes, and the sixth brings the remaining 4128.
    const std::vector<std::size_t> fillingRequests = {512, 1024, 2048, 4096, 8192, 16384};
    EXPECT_EQ(filling.Requested(), fillingRequests);
    EXPECT_EQ(reader.Capacity(), 32256u);

    // Short reads: the buffer is kept while at least 512 bytes are free.
    ScriptedBody shortReads(CutInto(arrayOfSize(1200), 100));
    ValueReader second;
    ASSERT_TRUE(RunAwaitable(ReadFirstValue(shortReads, second)).ok());
    // After the first 100 bytes only 412 are free, so the buffer grows to 1536 and offers 1436. It
    // is then kept while the free space falls by 100 per read to 536. At 1100 bytes held 436 would
    // be left, so it grows to 3584 and offers 2484.
    const std::vector<std::size_t> shortRequests = {512, 1436, 1336, 1236, 1136, 1036,
                                                    936, 836,  736,  636,  536,  2484};
    EXPECT_EQ(shortReads.Requested(), shortRequests);
    EXPECT_EQ(second.Capacity(), 3584u);
}

TEST(ReadFirstValue, CapacitiesFollowTheGrowthRule) {
    ValueReader reader;
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 5; ++i) {
        // Asking for space is what makes a full buffer grow, so the capacity is read after this
        // call, and the span is taken anew each round.
        const std::span<char> room = reader.FreeSpace();
        capacities.push_back(reader.Capacity());
        // White space never starts a value, so the scanner keeps asking and the buffer can be
        // filled completely each time.
        std::fill(room.begin(), room.end(), ' ');
        ASSERT_EQ(reader.Commit(room.size()), ScanStatus::needMore);
    }
    EXPECT_EQ(capacities, (std::vector<std::size_t>{512, 1536, 3584, 7680, 15872}));
}

struct Blob {
    std::string text;
    std::int64_t number = 0;
};

constexpr Field kBlobFields[] = {Bind<&Blob::text>("text"), Bind<&Blob::number>("number")};

TEST(ReadFirstValue, MultiMegabyteValueOverManyReads) {
    std::string text;      // as sent, with escapes
    std::string expected;  // as decoded
    for (std::size_t i = 0; text.size() < 3 * 1024 * 1024; ++i) {
        text += "chunk " + std::to_string(i) + " \\u00e9\\n ";
        expected += "chunk " + std::to_string(i) + " \xC3\xA9\n ";
    }
    const std::string value =
        "{\"skip\":[" + std::string(100000, ' ') + "{}],\"text\":\"" + text + "\",\"number\":-7}";
    std::vector<Chunk> chunks = CutInto(value, 997);
    // Takes the end mark off the last real chunk, so the reader has to stop because of the closing
    // brace and not because the body is over.
    chunks.back().end = false;
    chunks.push_back(bytes("never read"));
    ScriptedBody body(chunks);
    Blob blob;
    // The coroutine has run to its end when this returns, so the body and the record outlive its
    // use of them.
    const DecodeResult result = RunAwaitable(DecodeFirstValue(body, kBlobFields, blob));
    ASSERT_TRUE(result.ok()) << result.error.message();
    EXPECT_EQ(blob.number, -7);
    EXPECT_GT(body.Reads(), 3000u);
    EXPECT_EQ(body.Delivered(), value.size());  // the chunk after the value was never asked for
    EXPECT_EQ(blob.text.size(), expected.size());
    // Compared as a plain condition, so that a difference does not print megabytes of text; the
    // sizes above give the first hint.
    EXPECT_TRUE(blob.text == expected);
}

}  // namespace
}  // namespace json
