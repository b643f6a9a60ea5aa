/*
 * Assembles a reply in memory as text. WriteHeader fixes the final status and copies the handler's
 * fields into the head, Write gathers the body, and Finish adds the date, length, type and
 * connection fields and the closing blank line. Interim replies take a separate path through
 * pending_ and the sink, and leave the final status open. Reset has to come before each request,
 * because the flags set while the head is laid out steer what Finish adds.
 */
#include "platform/http/reply.h"

#include "platform/http/errors.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace http {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::int64_t kLowestStatus = 100;
constexpr std::int64_t kHighestStatus = 999;
constexpr int kContinue = 100;
constexpr int kSwitchingProtocols = 101;
constexpr int kOk = 200;

constexpr std::string_view kHttp10 = "HTTP/1.0 ";
constexpr std::string_view kHttp11 = "HTTP/1.1 ";
constexpr std::string_view kCrlf = "\r\n";

void appendNumber(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check. No terminator is written; r.ptr marks the end.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, r.ptr);
}

// A field value goes out on one line whatever the handler put into it.
void appendFieldValue(std::string& out, std::string_view value) {
    // Only the bytes added here are scanned, so the line ends already in the buffer survive. A
    // value "a\r\nb" goes out as "a", two spaces, "b", and cannot start a field of its own.
    const std::size_t from = out.size();
    out += value;
    for (std::size_t i = from; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    appendFieldValue(out, value);
    out += kCrlf;
}

bool hasCloseToken(std::string_view value) {
    // The value is a comma-separated list and case does not matter, so "keep-alive, Close" counts
    // too.
    for (auto token : bhttp::opt_token_list{value}) {
        if (boost::beast::iequals(token, "close")) return true;
    }
    return false;
}

struct dateCache {
    std::time_t second = -1;
    char text[sizeof "Sun, 06 Nov 1994 08:49:37 GMT"];
};

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void AppendHttpDate(std::string& out) {
    // One cache per thread needs no lock, and the text is formatted at most once for as long as
    // the clock shows the same second.
    thread_local dateCache cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                      (tm.tm_year + 1900) % 10000, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cache.second = now;
    }
    // The array has 30 bytes, 29 of text and the terminator, which is left out here.
    out.append(cache.text, sizeof cache.text - 1);
}

void ReplyWriter::Reset(unsigned version, bool headRequest) {
    // clear usually keeps the strings' capacity, so a busy connection reuses its buffers. Interim
    // bytes still in pending_ are lost here, so they must have been sent by now.
    fields_.clear();
    pending_.clear();
    head_.clear();
    body_.clear();
    version_ = version;
    headRequest_ = headRequest;
    status_ = 0;
    continueSent_ = false;
    wantsClose_ = false;
    hasDate_ = false;
    hasType_ = false;
    hasLength_ = false;
}

void ReplyWriter::ReleaseStorage() {
    fields_.clear();
    // Swapping with an empty string releases the buffer, which clear need not do. The status and
    // flags stay as they were, so Reset is still needed before the next reply.
    std::string().swap(pending_);
    std::string().swap(head_);
    std::string().swap(body_);
}

void ReplyWriter::appendStatusLine(std::string& out, int status) const {
    out += version_ == 10 ? kHttp10 : kHttp11;
    appendNumber(out, static_cast<std::uint64_t>(status));
    out += ' ';
    out += StatusText(status);
    out += kCrlf;
}

void ReplyWriter::WriteHeader(std::int64_t status) {
    // The range is checked before anything else, so a bad code throws even after the final status
    // was written.
    if (status < kLowestStatus || status > kHighestStatus) {
        throw std::out_of_range(fmt::format("invalid WriteHeader code {}", status));
    }
    // Once a final status stands, later calls do nothing, interim codes included.
    if (status_ != 0) return;
    const int code = static_cast<int>(status);
    if (code < kOk && code != kSwitchingProtocols) {
        // An HTTP/1.0 client knows no interim replies.
        if (version_ < 11) return;
        if (code == kContinue) continueSent_ = true;
        appendStatusLine(pending_, code);
        // An interim reply carries the fields set so far, except those that describe the body or
        // the connection, which belong to the final reply.
        for (const auto& f : fields_) {
            const auto name = f.name();
            if (name == bhttp::field::content_length || name == bhttp::field::transfer_encoding ||
                name == bhttp::field::connection) {
                continue;
            }
            appendField(pending_, f.name_string(), f.value());
        }
        // New interim text is appended after whatever the sink could not send before, so the
        // replies keep their order.
        pending_ += kCrlf;
        sink_.SendNow(pending_);
        return;
    }
    status_ = code;
    layOutHead(code);
}

// Runs once per reply and leaves the head without its closing blank line, so that Finish can still
// add fields. The flags record which of those fields the handler supplied.
void ReplyWriter::layOutHead(int status) {
    appendStatusLine(head_, status);
    for (const auto& f : fields_) {
        switch (f.name()) {
            case bhttp::field::transfer_encoding:
                continue;  // the server frames the body itself
            case bhttp::field::content_length:
                // Only a reply to HEAD may state a length of a body it does not carry.
                if (!headRequest_) continue;
                hasLength_ = true;
                break;
            case bhttp::field::connection:
                if (hasCloseToken(f.value())) wantsClose_ = true;
                continue;  // the server decides what the connection does
            case bhttp::field::date:
                hasDate_ = true;
                break;
            case bhttp::field::content_type:
                hasType_ = true;
                break;
            default:
                break;
        }
        appendField(head_, f.name_string(), f.value());
    }
    if (status == kSwitchingProtocols) wantsClose_ = true;  // nothing here speaks another protocol
}

boost::system::error_code ReplyWriter::Write(std::string_view bytes) {
    if (status_ == 0) WriteHeader(kOk);
    if (!StatusAllowsBody(status_)) return make_error_code(Error::bodyNotAllowed);
    if (sink_.Gone()) return make_error_code(boost::system::errc::broken_pipe);
    // The bytes are kept for HEAD as well: Finish needs their count and content, and Body then
    // withholds them.
    body_ += bytes;
    return {};
}

void ReplyWriter::EnsureStatus() {
    if (status_ == 0) {
        status_ = kOk;
        layOutHead(kOk);
    }
}

void ReplyWriter::Finish(bool keepAlive) {
    EnsureStatus();
    if (!hasDate_) {
        head_ += "Date: ";
        AppendHttpDate(head_);
        head_ += kCrlf;
    }
    if (StatusAllowsBody(status_)) {
        // A reply to HEAD states the length of the body it would have carried, and none
        // for an empty one.
        if (!headRequest_ || (!body_.empty() && !hasLength_)) {
            head_ += "Content-Length: ";
            appendNumber(head_, body_.size());
            head_ += kCrlf;
        }
        if (!hasType_ && !body_.empty()) appendField(head_, "Content-Type", SniffContentType(body_));
    }
    // Only a departure from the version's default is spelled out: HTTP/1.1 persists unless told
    // "close", HTTP/1.0 closes unless told "keep-alive".
    if (!keepAlive) {
        if (version_ >= 11) head_ += "Connection: close\r\n";
    } else if (version_ == 10) {
        head_ += "Connection: keep-alive\r\n";
    }
    head_ += kCrlf;
}

std::string_view ReplyWriter::Body() const {
    if (headRequest_ || !StatusAllowsBody(status_)) return {};
    return body_;
}

}  // namespace http
