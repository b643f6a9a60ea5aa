#include "platform/http/connection.h"

#include "platform/http/reply.h"
#include "platform/http/stack_text.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/json/body_stream.h"
#include "platform/log/logger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/optional.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kContinueToken = "100-continue";
constexpr int kBadRequest = 400;
constexpr int kExpectationFailed = 417;
constexpr int kHeadTooLarge = 431;
constexpr int kNotImplemented = 501;
constexpr std::size_t kLongestField = std::numeric_limits<std::uint16_t>::max();

// Parses one request straight into the connection's Request: the head into its fields,
// body bytes into whatever span a body read offers, or nowhere while draining.
class requestParser final : public bhttp::basic_parser<true> {
public:
    requestParser(Request& request, const ServerSettings& settings) : request_(request) {
        header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(settings.headLimit, std::numeric_limits<std::uint32_t>::max())));
        body_limit(boost::none);
    }

    // The next body bytes go to [data, data + size).
    void Offer(char* data, std::size_t size) {
        sink_ = data;
        room_ = size;
        taken_ = 0;
    }
    std::size_t Taken() const { return taken_; }

    // From now on body bytes are dropped, at most `budget` of them.
    void Discard(std::uint64_t budget) {
        discarding_ = true;
        budget_ = budget;
    }
    std::uint64_t Discarded() const { return discarded_; }

    int HostFields() const { return hostFields_; }

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, error_code&) override {
        request_.method.assign(method.data(), method.size());
        request_.target.assign(target.data(), target.size());
        request_.version = static_cast<unsigned>(version);
    }

    void on_response_impl(int, beast::string_view, int, error_code&) override {}

    void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                       error_code& ec) override {
        if (is_header_done()) return;  // trailer fields are not part of the head
        // The header map holds no field longer than this; such a head is too large for it.
        if (nameText.size() + 2 > kLongestField || value.size() + 2 > kLongestField) {
            ec = bhttp::error::header_limit;
            return;
        }
        if (name == bhttp::field::host) ++hostFields_;
        if (name == bhttp::field::transfer_encoding) {
            sawTransferEncoding_ = true;
            noteCodings(value);
        }
        request_.headers.insert(name, nameText, value);
    }

    void on_header_impl(error_code& ec) override {
        // A coding other than chunked last leaves the body's end unknown.
        if (sawTransferEncoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
        // Only chunked is decoded; any coding before it would reach the handler still
        // coded. The framing itself is sound then, so this is "not implemented".
        if (UnsupportedCoding()) ec = bhttp::error::bad_transfer_encoding;
    }

public:
    // The request ends in chunked but names another transfer coding besides.
    bool UnsupportedCoding() const { return unsupportedCoding_ && chunked(); }

private:
    void noteCodings(beast::string_view value) {
        for (const auto& coding : bhttp::token_list{value}) {
            if (!beast::iequals(coding, "chunked") || chunkedCodings_++ != 0) unsupportedCoding_ = true;
        }
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, error_code&) override { return take(body); }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        return take(body);
    }

    void on_finish_impl(error_code&) override {}

    std::size_t take(beast::string_view body) {
        if (discarding_) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), budget_));
            budget_ -= n;
            discarded_ += n;
            return n;
        }
        const std::size_t n = std::min(body.size(), room_ - taken_);
        if (n != 0) std::memcpy(sink_ + taken_, body.data(), n);
        taken_ += n;
        return n;
    }

    Request& request_;
    char* sink_ = nullptr;
    std::size_t room_ = 0;
    std::size_t taken_ = 0;
    bool discarding_ = false;
    std::uint64_t budget_ = 0;
    std::uint64_t discarded_ = 0;
    int hostFields_ = 0;
    bool sawTransferEncoding_ = false;
    bool unsupportedCoding_ = false;
    int chunkedCodings_ = 0;
};

// A Host value as RFC 3986 allows it (reg-name, IP literal, port), plus bytes of
// 0x80 and above for international names: no blanks, no controls, no delimiters.
bool validHost(std::string_view host) {
    for (const unsigned char c : host) {
        if (c >= 0x80 || std::isalnum(c) != 0) continue;
        if (std::string_view("!$&'()*+,-.:;=[]_~%@").find(static_cast<char>(c)) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool hasToken(std::string_view value, std::string_view token) {
    for (auto t : bhttp::opt_token_list{value}) {
        if (beast::iequals(t, token)) return true;
    }
    return false;
}

template <class Socket>
class connection final : public json::BodyStream, private InterimSink {
public:
    connection(Socket socket, Responder responder, const ServerSettings& settings,
               std::string remoteAddress)
        : socket_(std::move(socket)), responder_(responder), settings_(settings), writer_(*this) {
        request_.remoteAddress = std::move(remoteAddress);
        request_.body = this;
        error_code ec;
        // Interim replies are sent from inside the handler without waiting.
        socket_.non_blocking(true, ec);
    }

    asio::awaitable<void> Run();

    asio::awaitable<json::ReadResult> Read(std::span<char> into) override;

private:
    enum class head { ready, closed, tooLarge, malformed, unsupportedCoding };

    asio::awaitable<head> readHead();
    asio::awaitable<bool> awaitRequest();
    asio::awaitable<bool> fill();
    bool parseBuffered(error_code& ec);
    bool prepareRequest();
    asio::awaitable<bool> drain();
    asio::awaitable<bool> writeReply(bool keepAlive);
    asio::awaitable<error_code> flushPending();
    asio::awaitable<void> refuse(int status);
    asio::awaitable<void> closeGracefully();

    void SendNow(std::string& bytes) override;
    bool Gone() const override { return gone_; }

    Socket socket_;
    Responder responder_;
    const ServerSettings& settings_;
    beast::flat_buffer in_;
    Request request_;
    std::optional<requestParser> parser_;
    ReplyWriter writer_;
    error_code readError_;   // why the last fill gave nothing
    error_code bodyError_;   // a failed body read; the rest of the body is unknown
    bool expectContinue_ = false;  // the request asked for "100 Continue"
    bool continueSent_ = false;
    bool gone_ = false;
};

template <class Socket>
asio::awaitable<bool> connection<Socket>::fill() {
    auto [ec, n] = co_await socket_.async_read_some(in_.prepare(settings_.readSize), kAwait);
    in_.commit(n);
    if (n != 0) co_return true;
    readError_ = ec ? ec : make_error_code(asio::error::eof);
    co_return false;
}

// Waits, holding no read buffer, until the next request begins to arrive. A kept-alive
// connection may lie idle for long, and there may be many such: the read buffer (and
// what is left of the last request and reply) is given back meanwhile and taken anew
// when bytes are there.
template <class Socket>
asio::awaitable<bool> connection<Socket>::awaitRequest() {
    in_.shrink_to_fit();
    parser_.reset();
    request_.headers.clear();
    writer_.ReleaseStorage();
    auto [ec] = co_await socket_.async_wait(Socket::wait_read, kAwait);
    if (!ec) co_return true;
    readError_ = ec;
    co_return false;
}

template <class Socket>
asio::awaitable<typename connection<Socket>::head> connection<Socket>::readHead() {
    // Nothing of the next request is buffered yet (the usual case: no pipelining).
    if (in_.size() == 0 && !co_await awaitRequest()) co_return head::closed;
    request_.headers.clear();
    parser_.emplace(request_, settings_);
    std::size_t headBytes = 0;
    for (;;) {
        if (in_.size() != 0) {
            // The head may not grow past the limit, whatever the parser's own count.
            const auto data = in_.data();
            const std::size_t room = settings_.headLimit - headBytes;
            const bool capped = data.size() >= room;
            error_code ec;
            const std::size_t n =
                parser_->put(asio::buffer(data.data(), std::min(data.size(), room)), ec);
            in_.consume(n);
            headBytes += n;
            if (!ec && parser_->is_header_done()) co_return head::ready;
            if (ec == bhttp::error::header_limit) co_return head::tooLarge;
            if (ec == bhttp::error::need_more) {
                if (capped) co_return head::tooLarge;
            } else if (ec) {
                co_return parser_->UnsupportedCoding() ? head::unsupportedCoding : head::malformed;
            } else if (n != 0) {
                continue;
            }
        }
        // A peer that goes away, before or inside a head, gets no answer.
        if (!co_await fill()) co_return head::closed;
    }
}

template <class Socket>
bool connection<Socket>::parseBuffered(error_code& ec) {
    while (in_.size() != 0 && !parser_->is_done()) {
        const std::size_t n = parser_->put(in_.data(), ec);
        in_.consume(n);
        if (ec == bhttp::error::need_more) {
            ec = {};
            return true;
        }
        if (ec) return false;
        if (n == 0) break;  // no room left for body bytes
    }
    return true;
}

template <class Socket>
asio::awaitable<error_code> connection<Socket>::flushPending() {
    std::string& pending = writer_.Pending();
    if (pending.empty()) co_return error_code{};
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending), kAwait);
    pending.clear();
    if (ec) gone_ = true;
    co_return ec;
}

template <class Socket>
void connection<Socket>::SendNow(std::string& bytes) {
    if (gone_) {
        bytes.clear();
        return;
    }
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(bytes), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        gone_ = true;
        bytes.clear();
        return;
    }
    bytes.erase(0, n);
}

template <class Socket>
asio::awaitable<json::ReadResult> connection<Socket>::Read(std::span<char> into) {
    if (parser_->is_done()) co_return json::ReadResult{0, true, {}};
    if (bodyError_) co_return json::ReadResult{0, false, bodyError_};
    if (into.empty()) co_return json::ReadResult{};
    if (expectContinue_ && !continueSent_ && !writer_.ContinueSent() && !writer_.WroteHeader()) {
        // The sender waits for this before it sends the body.
        continueSent_ = true;
        writer_.Pending() += kContinueReply;
        if (auto ec = co_await flushPending()) {
            bodyError_ = ec;
            co_return json::ReadResult{0, false, ec};
        }
    }
    parser_->Offer(into.data(), into.size());
    for (;;) {
        error_code ec;
        const bool ok = parseBuffered(ec);
        const std::size_t taken = parser_->Taken();
        if (!ok) {
            bodyError_ = ec;
            parser_->Offer(nullptr, 0);
            co_return json::ReadResult{taken, false, ec};
        }
        if (taken != 0 || parser_->is_done()) {
            parser_->Offer(nullptr, 0);
            co_return json::ReadResult{taken, parser_->is_done(), {}};
        }
        if (!co_await fill()) {
            // Every request body has a known end, so the stream ending first cuts it short.
            bodyError_ = readError_ == asio::error::eof
                             ? error_code(bhttp::error::partial_message)
                             : readError_;
            parser_->Offer(nullptr, 0);
            co_return json::ReadResult{0, false, bodyError_};
        }
    }
}

template <class Socket>
bool connection<Socket>::prepareRequest() {
    const auto& r = request_;
    if (parser_->HostFields() > 1 || (r.version >= 11 && parser_->HostFields() == 0)) return false;
    if (const auto host = r.headers.find(bhttp::field::host);
        host != r.headers.end() && !validHost(std::string_view(host->value().data(), host->value().size()))) {
        return false;
    }
    if (r.method == "CONNECT" && !r.target.empty() && r.target.front() != '/') {
        // The authority form "host:port" of a tunnel.
        if (!ParseTarget("http://" + r.target, request_.url)) return false;
        request_.url.scheme.clear();
        return true;
    }
    return ParseTarget(r.target, request_.url);
}

template <class Socket>
asio::awaitable<bool> connection<Socket>::drain() {
    if (parser_->is_done()) co_return true;
    // A sender that waited for "100 Continue" may never send the rest.
    if (expectContinue_ || bodyError_) co_return false;
    if (const auto unread = parser_->content_length_remaining();
        unread && *unread >= settings_.drainUnreadLimit) {
        co_return false;
    }
    parser_->Discard(settings_.drainReadLimit);
    for (;;) {
        error_code ec;
        if (!parseBuffered(ec)) co_return false;
        if (parser_->is_done()) break;
        if (parser_->Discarded() >= settings_.drainReadLimit) co_return false;
        if (!co_await fill()) co_return false;
    }
    co_return parser_->Discarded() < settings_.drainReadLimit;
}

template <class Socket>
asio::awaitable<bool> connection<Socket>::writeReply(bool keepAlive) {
    writer_.Finish(keepAlive);
    const auto body = writer_.Body();
    const std::array<asio::const_buffer, 3> buffers{
        asio::buffer(writer_.Pending()), asio::buffer(writer_.Head()),
        asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
    co_return !ec;
}

template <class Socket>
asio::awaitable<void> connection<Socket>::refuse(int status) {
    std::string reply = fmt::format(
        "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {2}\r\n\r\n{0} {1}",
        status, StatusText(status), 4 + StatusText(status).size());
    co_await asio::async_write(socket_, asio::buffer(reply), kAwait);
    co_await closeGracefully();
}

template <class Socket>
asio::awaitable<void> connection<Socket>::closeGracefully() {
    error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (!ec) {
        // Closing with unread input would reset the connection and could destroy the
        // reply before the peer has read it; so take what it still sends, up to a bound.
        std::size_t dropped = 0;
        while (dropped < settings_.closeReadLimit) {
            in_.clear();
            auto [readEc, n] =
                co_await socket_.async_read_some(in_.prepare(settings_.readSize), kAwait);
            dropped += n;
            if (readEc) break;
        }
    }
    socket_.close(ec);
}

template <class Socket>
asio::awaitable<void> connection<Socket>::Run() {
    for (;;) {
        switch (co_await readHead()) {
            case head::ready:
                break;
            case head::closed:
                co_return;
            case head::tooLarge:
                co_await refuse(kHeadTooLarge);
                co_return;
            case head::malformed:
                co_await refuse(kBadRequest);
                co_return;
            case head::unsupportedCoding:
                co_await refuse(kNotImplemented);
                co_return;
        }
        if (!prepareRequest()) {
            co_await refuse(kBadRequest);
            co_return;
        }
        expectContinue_ = false;
        continueSent_ = false;
        bodyError_ = {};
        if (request_.version >= 11) {
            const auto expect = request_.headers.find(bhttp::field::expect);
            if (expect != request_.headers.end()) {
                if (!hasToken(expect->value(), kContinueToken)) {
                    co_await refuse(kExpectationFailed);
                    co_return;
                }
                expectContinue_ = !parser_->is_done();
            }
        }
        writer_.Reset(request_.version, request_.method == "HEAD");

        bool fault = false;
        std::string faultText;
        std::string stack;
        try {
            if (request_.target == "*" && request_.method == "OPTIONS") {
                writer_.WriteHeader(200);
            } else if (responder_.handler != nullptr) {
                co_await (*responder_.handler)(writer_, request_);
            } else if (const Handler* h = responder_.mux->Route(writer_, request_)) {
                co_await (*h)(writer_, request_);
            }
        } catch (const std::exception& e) {
            fault = true;
            faultText = e.what();
            stack = StackText(settings_.stackTextLimit);
        } catch (...) {
            fault = true;
            faultText = "unknown exception";
            stack = StackText(settings_.stackTextLimit);
        }
        if (fault) {
            logx::Printf("http: panic serving {}: {}\n{}", request_.remoteAddress, faultText, stack);
            co_await closeGracefully();
            co_return;
        }
        if (gone_) co_return;

        writer_.EnsureStatus();
        bool keepAlive = parser_->keep_alive() && !writer_.WantsClose();
        if (keepAlive) keepAlive = co_await drain();
        if (!co_await writeReply(keepAlive)) co_return;
        if (!keepAlive) {
            co_await closeGracefully();
            co_return;
        }
    }
}

}  // namespace

template <class Socket>
asio::awaitable<void> ServeConnection(Socket socket, Responder responder,
                                      const ServerSettings& settings, std::string remoteAddress) {
    connection<Socket> c(std::move(socket), responder, settings, std::move(remoteAddress));
    try {
        co_await c.Run();
    } catch (const std::exception&) {
        // Running out of memory while serving one connection ends only that connection.
    }
}

template asio::awaitable<void> ServeConnection(asio::ip::tcp::socket, Responder,
                                               const ServerSettings&, std::string);
template asio::awaitable<void> ServeConnection(asio::local::stream_protocol::socket, Responder,
                                               const ServerSettings&, std::string);

}  // namespace http
