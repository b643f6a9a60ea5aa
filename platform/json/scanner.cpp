/*
 * Checks one JSON value against the grammar without storing its contents, as a state machine of
 * labels and gotos. Scan() keeps what it needs between calls in members: the position, the state,
 * the open brackets as a stack of bits, and what is still due of an escape or literal. The top of
 * that stack decides what may follow a value. Finish() settles what the end of the input means for
 * the saved state.
 */
#include "platform/json/scanner.h"

#include "platform/json/byte_scan.h"

namespace json {
namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) noexcept {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Opens a level, or changes nothing and returns false when maxDepth_ levels are open already. With
// a limit of 2, the third bracket of [[[ makes Scan() fail at offset 2.
bool Scanner::push(bool isObject) {
    if (depth_ >= maxDepth_) {
        return false;
    }
    setBit(depth_, isObject);
    ++depth_;
    return true;
}

bool Scanner::topIsObject() const noexcept { return bit(depth_ - 1); }

// A zero is written as deliberately as a one, since the level may still hold the bit of an earlier
// container, as in [{},[]].
void Scanner::setBit(std::size_t level, bool value) {
    std::uint64_t* word;
    if (level < kInlineLevels) {
        word = &shallow_[level / 64];
    } else {
        // Level 300 gives word 0 of deep_ and bit 300 % 64 = 44; the bit needs no adjusting for
        // the inline levels because 256 is a multiple of 64.
        const std::size_t index = (level - kInlineLevels) / 64;
        if (index >= deep_.size()) {
            // One more word is enough, as levels open one at a time; words stay when levels close
            // and are used again.
            deep_.resize(index + 1);
        }
        word = &deep_[index];
    }
    const std::uint64_t mask = std::uint64_t{1} << (level % 64);
    *word = value ? (*word | mask) : (*word & ~mask);
}

bool Scanner::bit(std::size_t level) const noexcept {
    const std::uint64_t word =
        level < kInlineLevels ? shallow_[level / 64] : deep_[(level - kInlineLevels) / 64];
    return (word >> (level % 64)) & 1u;
}

// One label per grammar position. Running out of bytes saves the position and returns;
// the next call jumps straight back to it, so a token split across reads costs nothing
// extra and no byte is looked at twice.
ScanStatus Scanner::Scan(const char* in, std::size_t size) {
    std::size_t p = pos_;
    char c = 0;

#define JSON_SCAN_NEED(where)         \
    if (p == size) {                  \
        state_ = State::where;        \
        pos_ = p;                     \
        return ScanStatus::needMore;  \
    }
#define JSON_SCAN_SKIP_SPACE()                                                     \
    while (p < size && detail::isJsonSpace(static_cast<unsigned char>(in[p]))) { \
        ++p;                                                                       \
    }

    // c is a local and starts at 0 on a resumed call, so code after each label reads in[p] afresh
    // before it tests c.
    switch (state_) {
    case State::top: goto top;
    case State::value: goto value;
    case State::arrayFirst: goto arrayFirst;
    case State::objectFirst: goto objectFirst;
    case State::key: goto key;
    case State::colon: goto colon;
    case State::afterValue: goto afterValue;
    case State::string: goto string;
    case State::escape: goto escape;
    case State::hex: goto hex;
    case State::minus: goto minus;
    case State::zero: goto zero;
    case State::integer: goto integer;
    case State::point: goto point;
    case State::fraction: goto fraction;
    case State::expMark: goto expMark;
    case State::expSign: goto expSign;
    case State::exponent: goto exponent;
    case State::literal: goto literal;
    case State::topScalarEnd: goto topScalarEnd;
    case State::done: return ScanStatus::complete;
    case State::failed: return ScanStatus::syntaxError;
    }
    goto fail;

top:
    JSON_SCAN_SKIP_SPACE();
    JSON_SCAN_NEED(top);
    begin_ = p;
    goto dispatch;

value:
    JSON_SCAN_SKIP_SPACE();
    JSON_SCAN_NEED(value);
dispatch:
    c = in[p];
    // Noted before a bracket is pushed, so a container that is a member's value begins at its own
    // bracket. In a top-level array depth_ is 1 too, but watching_ stays false and nothing is
    // reported.
    if (depth_ == 1 && watching_) {
        valueBegin_ = p;
    }
    switch (c) {
    case '{':
        if (!push(true)) goto fail;
        if (depth_ == 1) {
            watching_ = observer_ != nullptr;
        }
        ++p;
        goto objectFirst;
    case '[':
        if (!push(false)) goto fail;
        ++p;
        goto arrayFirst;
    case '"':
        inKey_ = false;
        ++p;
        goto string;
    case '-': ++p; goto minus;
    // A leading zero takes no further digits: [01] fails at the 1, while 01 at the top level
    // completes as 0 with the 1 left over.
    case '0': ++p; goto zero;
    case 't': literal_ = "rue"; pending_ = 3; ++p; goto literal;
    case 'f': literal_ = "alse"; pending_ = 4; ++p; goto literal;
    case 'n': literal_ = "ull"; pending_ = 3; ++p; goto literal;
    default:
        if (c >= '1' && c <= '9') {
            ++p;
            goto integer;
        }
        goto fail;
    }

arrayFirst:
    JSON_SCAN_SKIP_SPACE();
    JSON_SCAN_NEED(arrayFirst);
    // The closing bracket is accepted here only for an empty array; after a comma the scan goes to
    // value, where ] fails, so [1,] is rejected.
    if (in[p] == ']') {
        pop();
        ++p;
        goto closed;
    }
    goto dispatch;

objectFirst:
    JSON_SCAN_SKIP_SPACE();
    JSON_SCAN_NEED(objectFirst);
    if (in[p] == '}') {
        pop();
        ++p;
        goto closed;
    }
    if (in[p] != '"') goto fail;
    goto keyString;

key:
    JSON_SCAN_SKIP_SPACE();
    JSON_SCAN_NEED(key);
    if (in[p] != '"') goto fail;
keyString:
    inKey_ = true;
    ++p;
    if (depth_ == 1) {
        keyBegin_ = p;  // only the top level's keys are reported
    }
    goto string;

colon:
    JSON_SCAN_SKIP_SPACE();
    JSON_SCAN_NEED(colon);
    if (in[p] != ':') goto fail;
    ++p;
    goto value;

afterValue:
    JSON_SCAN_SKIP_SPACE();
    JSON_SCAN_NEED(afterValue);
    c = in[p];
    if (c == ',') {
        ++p;
        if (topIsObject()) goto key;
        goto value;
    }
    if (c != (topIsObject() ? '}' : ']')) goto fail;
    pop();
    ++p;
// p is already past the bracket, so end offsets are exclusive. For {"a":[1]} the inner ] brings
// depth_ back to 1 and reports the value as offsets 5 to 8.
closed:
    if (depth_ == 0) {
        end_ = p;
        state_ = State::done;
        pos_ = p;
        return ScanStatus::complete;
    }
    if (depth_ == 1 && watching_) {
        memberDone(in, p);
    }
    goto afterValue;

string:
    p = static_cast<std::size_t>(detail::findStringStop(in + p, in + size) - in);
    JSON_SCAN_NEED(string);
    c = in[p];
    if (c == '"') {
        if (inKey_) {
            // Keys of nested objects must leave keyEnd_ alone, because the outer member is
            // reported only after its value closes.
            if (depth_ == 1) {
                keyEnd_ = p;
            }
            ++p;
            goto colon;
        }
        ++p;
        goto scalarDone;
    }
    if (c != '\\') goto fail;  // a raw control byte
    ++p;
escape:
    JSON_SCAN_NEED(escape);
    switch (in[p]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p;
        goto string;
    case 'u':
        ++p;
        pending_ = 4;
        goto hex;
    default:
        goto fail;
    }
hex:
    while (pending_ > 0) {
        JSON_SCAN_NEED(hex);
        if (!isHexDigit(in[p])) goto fail;
        ++p;
        --pending_;
    }
    goto string;

minus:
    JSON_SCAN_NEED(minus);
    c = in[p];
    if (c == '0') {
        ++p;
        goto zero;
    }
    if (c < '1' || c > '9') goto fail;
    ++p;
integer:
    p = static_cast<std::size_t>(detail::findNonDigit(in + p, in + size) - in);
    JSON_SCAN_NEED(integer);
    goto afterInteger;
zero:
    JSON_SCAN_NEED(zero);
afterInteger:
    c = in[p];
    if (c == '.') {
        ++p;
        goto point;
    }
    if (c == 'e' || c == 'E') {
        ++p;
        goto expMark;
    }
    goto numberDone;
point:
    JSON_SCAN_NEED(point);
    if (!isDigit(in[p])) goto fail;
    ++p;
fraction:
    p = static_cast<std::size_t>(detail::findNonDigit(in + p, in + size) - in);
    JSON_SCAN_NEED(fraction);
    c = in[p];
    if (c == 'e' || c == 'E') {
        ++p;
        goto expMark;
    }
    goto numberDone;
expMark:
    JSON_SCAN_NEED(expMark);
    c = in[p];
    if (c == '+' || c == '-') {
        ++p;
        goto expSign;
    }
    if (!isDigit(c)) goto fail;
    ++p;
    goto exponent;
expSign:
    JSON_SCAN_NEED(expSign);
    if (!isDigit(in[p])) goto fail;
    ++p;
exponent:
    p = static_cast<std::size_t>(detail::findNonDigit(in + p, in + size) - in);
    JSON_SCAN_NEED(exponent);
numberDone:
    // in[p] cannot continue the number; it belongs to whatever follows.
    if (depth_ == 0) {
        end_ = p;
        state_ = State::done;
        pos_ = p;
        return ScanStatus::complete;
    }
    if (depth_ == 1 && watching_) {
        memberDone(in, p);
    }
    goto afterValue;

literal:
    // The first letter was taken at dispatch, so t leaves rue with 3 letters due; literal_ and
    // pending_ advance together and keep their place across calls.
    while (pending_ > 0) {
        JSON_SCAN_NEED(literal);
        if (in[p] != *literal_) goto fail;
        ++p;
        ++literal_;
        --pending_;
    }
scalarDone:
    if (depth_ != 0) {
        if (depth_ == 1 && watching_) {
            memberDone(in, p);
        }
        goto afterValue;
    }
topScalarEnd:
    // A lone string or literal is only taken as complete once one more byte (whatever
    // it is) or the end has come, as for a number.
    JSON_SCAN_NEED(topScalarEnd);
    end_ = p;
    state_ = State::done;
    pos_ = p;
    return ScanStatus::complete;

// p still stands on the offending byte, which makes pos_ the error offset; the saved state makes a
// later Scan() give the same answer.
fail:
    state_ = State::failed;
    pos_ = p;
    return ScanStatus::syntaxError;

#undef JSON_SCAN_NEED
#undef JSON_SCAN_SKIP_SPACE
}

// A number has no closing mark, so the end of the input completes it, but only at the top level
// and in the four states that follow a digit: 12 and 1.5 complete, while a lone minus, 1. and 1e
// end unexpectedly, and so does [12.
ScanStatus Scanner::Finish() noexcept {
    switch (state_) {
    case State::top:
        return ScanStatus::endOfInput;
    case State::zero:
    case State::integer:
    case State::fraction:
    case State::exponent:
        if (depth_ != 0) {
            return ScanStatus::unexpectedEnd;
        }
        [[fallthrough]];
    case State::topScalarEnd:
        end_ = pos_;
        state_ = State::done;
        return ScanStatus::complete;
    case State::done:
        return ScanStatus::complete;
    case State::failed:
        return ScanStatus::syntaxError;
    default:
        return ScanStatus::unexpectedEnd;
    }
}

}  // namespace json
