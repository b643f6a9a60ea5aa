// Reads the first JSON value of arbitrary bytes, cut into arbitrary chunks, and checks
// what must hold whatever the bytes: the same result however the bytes are cut, a
// record left untouched unless the value is well-formed, and well-formed UTF-8 in every
// decoded string.

#include "platform/json/decode.h"
#include "platform/json/scanner.h"
#include "tests/platform/json/scripted_body.h"

#include <boost/asio/error.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using json::testing::Chunk;
using json::testing::RunAwaitable;
using json::testing::ScriptedBody;

// The defaulted comparison covers all six fields, so comparing with Record{} shows whether
// anything at all was filled.
struct Record {
    std::int64_t id = 0;
    std::string name;
    std::int64_t size = 0;
    std::string kind;
    std::int64_t count = 0;
    std::string text;

    bool operator==(const Record&) const = default;
};

// The key sk_size differs from its member's name. Its s and k are the two ASCII letters with
// case-fold partners outside ASCII, U+017F and U+212A.
constexpr json::Field kFields[] = {
    json::Bind<&Record::id>("id"),       json::Bind<&Record::name>("name"),
    json::Bind<&Record::size>("sk_size"), json::Bind<&Record::kind>("kind"),
    json::Bind<&Record::count>("count"), json::Bind<&Record::text>("text"),
};

void check(bool condition, const char* what) {
    // Aborts by itself instead of using assert, so the checks also run in builds with NDEBUG.
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// An independent check of RFC 3629 well-formedness.
bool isWellFormedUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned b = *p;
        std::size_t n = 0;
        // The bounds for the second byte, narrowed for four lead bytes. Below E0 A0 and F0 90 lie
        // overlong forms, above ED 9F the surrogates, and above F4 8F what exceeds U+10FFFF.
        unsigned lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++p;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The length is tested first, so p[1] and the bytes read in the loop lie inside the
        // string. E2 82 at the end has two bytes left where n is 2, and fails.
        if (static_cast<std::size_t>(end - p) <= n || p[1] < lo || p[1] > hi) {
            return false;
        }
        for (std::size_t i = 2; i <= n; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) {
                return false;
            }
        }
        p += n + 1;
    }
    return true;
}

// Cuts `text` into chunks whose sizes come from `seed`; the last chunk carries the end,
// or `error` when one is given.
std::vector<Chunk> cut(const std::string& text, std::uint32_t seed, boost::system::error_code error = {}) {
    std::vector<Chunk> chunks;
    // A xorshift generator never leaves zero, hence the low bit that is set. The same seed gives
    // the same cuts each time, so a failing input can be replayed.
    std::uint32_t state = seed | 1u;
    for (std::size_t at = 0; at < text.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Bit 8 chooses between long chunks of 1 to 2000 bytes and short ones of 1 to 9: state
        // 0x105 gives 262 bytes, state 0x005 gives 6.
        const std::size_t size = (state & 0x100) ? 1 + (state % 2000) : 1 + (state % 9);
        chunks.push_back(Chunk{text.substr(at, size), false, {}});
        at += size;
    }
    // An empty text yields no chunk in the loop, and back() below needs one.
    if (chunks.empty() || (seed & 0x8000)) {
        chunks.push_back(Chunk{});  // the end (or error) alone, in a read of its own
    }
    chunks.back().end = !error;
    chunks.back().error = error;
    return chunks;
}

struct Outcome {
    json::DecodeResult result;
    Record record;
};

Outcome viaStream(std::vector<Chunk> chunks) {
    ScriptedBody body(std::move(chunks));
    Outcome out;
    out.result = RunAwaitable(json::DecodeFirstValue(body, kFields, out.record));
    return out;
}

// The records are compared even when both sides failed, so fields filled before an error have to
// agree as well.
bool same(const Outcome& a, const Outcome& b) {
    return a.result.error == b.result.error && a.result.offset == b.result.offset && a.record == b.record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint32_t seed = static_cast<std::uint32_t>(data[0]) << 8 | data[1];
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

    Outcome whole;
    whole.result = json::DecodeText(text, kFields, whole.record);

    const json::ReadErrc errc = static_cast<json::ReadErrc>(whole.result.error.value());
    // The category is tested along with the number, since the same number can mean something else
    // in another category. After an error not listed here some fields may be set, so nothing is
    // claimed about the record then.
    const bool nothingFilled = whole.result.error.category() == json::ReadCategory() &&
                               (errc == json::ReadErrc::syntax || errc == json::ReadErrc::unexpectedEnd ||
                                errc == json::ReadErrc::endOfInput || errc == json::ReadErrc::notObject);
    if (nothingFilled) {
        check(whole.record == Record{}, "a value that fails before filling leaves every field unset");
    }
    check(whole.result.error.category() == json::ReadCategory() || whole.result.ok(),
          "a text without reads gives only the reader's own errors");
    if (whole.result.error != json::ReadErrc::syntax) {
        check(whole.result.offset == 0, "only a syntax error carries an offset");
    } else {
        check(whole.result.offset < text.size(), "a syntax error lies at a byte of the text");
    }
    for (const std::string* s : {&whole.record.name, &whole.record.kind, &whole.record.text}) {
        check(isWellFormedUtf8(*s), "decoded strings are well-formed UTF-8");
    }

    // The filling noted during the scan against a separate pass over the scanned value.
    json::Scanner scanner;
    json::ScanStatus status = scanner.Scan(text.data(), text.size());
    // A text such as 12 could go on with more digits, so only the end of the input settles that
    // the value is complete.
    if (status == json::ScanStatus::needMore) {
        status = scanner.Finish();
    }
    // notObject counts as complete: [1] scans to its end and is refused only because no record can
    // be filled from it.
    check((status == json::ScanStatus::complete) == (!nothingFilled || errc == json::ReadErrc::notObject),
          "the scan alone agrees on whether the value is complete");
    if (status == json::ScanStatus::complete) {
        Record second;
        const auto error = json::FillRecord(
            std::string_view(text).substr(scanner.ValueBegin(), scanner.ValueEnd() - scanner.ValueBegin()), kFields,
            &second);
        check(error == whole.result.error && second == whole.record, "both ways of filling agree");
    }

    check(same(viaStream(cut(text, seed)), whole), "chunks of random sizes give the result of the whole text");
    // One-byte chunks cost a read for each byte, so long texts are left out to keep a run short.
    if (text.size() <= 4096) {
        check(same(viaStream(json::testing::CutInto(text, 1)), whole), "one-byte chunks give the same result");
    }

    // An error in place of the end is only seen when the value needed the end.
    const boost::system::error_code reset = boost::asio::error::connection_reset;
    const Outcome failing = viaStream(cut(text, seed ^ 0x5a5a, reset));
    // With {} the value is complete before the reset is met and the error goes unseen. A bare 12
    // still needs the end of the input, so there the reset is the result.
    if (failing.result.error == reset) {
        check(failing.record == Record{}, "a read error before completion fills nothing");
        check(whole.result.error != json::ReadErrc::syntax, "a syntax error shows before the read's error");
    } else {
        check(same(failing, whole), "a value complete before the error ignores the error");
    }
    return 0;
}
