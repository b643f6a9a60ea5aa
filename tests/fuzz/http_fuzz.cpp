// Feeds arbitrary bytes to one connection of the server over a socket pair and checks
// that the server neither crashes nor answers with anything but HTTP/1.x replies.

#include "platform/http/connection.h"
#include "platform/http/mux.h"
#include "platform/http/settings.h"
#include "platform/log/logger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
// Errors come back as the first part of a tuple instead of being thrown, so a closed socket ends a
// loop by a plain test.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<std::size_t> readAll(json::BodyStream& body) {
    char chunk[97];
    std::size_t total = 0;
    for (;;) {
        const auto r = co_await body.Read(chunk);
        // Added before the end is looked at, because the last read may bring bytes along with it.
        total += r.size;
        if (r.end || r.error) co_return total;
    }
}

// Built on the first call and never deleted, so all runs in the process share one set of routes.
// The handlers keep no state between requests.
const http::ServeMux& routes() {
    static http::ServeMux* mux = [] {
        auto* m = new http::ServeMux;
        (void)m->Handle("/a", [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
            const auto n = co_await readAll(*r.body);
            (void)w.Write("read " + std::to_string(n));
        });
        (void)m->Handle("/o", [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
            char first[3];
            (void)co_await r.body->Read(first);  // one read, the rest left to the server
            w.WriteHeader(202);
        });
        (void)m->Handle("/i", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
            w.WriteHeader(202);
            co_return;
        });
        (void)m->Handle("/s", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
            // 103 is an interim status, so the write after it still needs a final reply to belong
            // to.
            w.WriteHeader(103);
            (void)w.Write("x");
            co_return;
        });
        (void)m->Handle("/n", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
            // A 204 has no body, so the "x" must not reach the client: checkReplies would take it
            // for the start of the next reply and abort.
            w.WriteHeader(204);
            (void)w.Write("x");
            co_return;
        });
        (void)m->Handle("/b", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
            w.WriteHeader(1000);
            co_return;
        });
        (void)m->Handle("/t", [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
            // The co_return below is never reached but makes the lambda a coroutine, so the
            // exception comes out of the awaited handler and not out of the call itself.
            throw std::runtime_error("fault");
            co_return;
        });
        return m;
    }();
    return *mux;
}

// The logger is made once and never deleted, because it stays installed as the standard one for
// later runs.
void quietLog() {
    static logx::Logger* sink = [] {
        auto* l = new logx::Logger(logx::LoggerOptions{::open("/dev/null", O_WRONLY | O_CLOEXEC), {}, {}});
        logx::SetStandard(l);
        return l;
    }();
    (void)sink;
}

std::size_t contentLength(std::string_view head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        // Matched in the exact spelling and case. strtoull stops at the first byte that is no
        // digit, and a head without the line gives 0, which the caller treats as no body.
        if (head.substr(pos, 16) == "Content-Length: ") {
            return static_cast<std::size_t>(std::strtoull(std::string(head.substr(pos + 16, 20)).c_str(), nullptr, 10));
        }
    }
    return 0;
}

// Every reply starts with "HTTP/1." and has a whole head. No body of these routes starts
// with "HTTP/1.", which tells a HEAD reply (length stated, no body) from the others.
void checkReplies(std::string_view out) {
    std::size_t pos = 0;
    while (pos < out.size()) {
        if (out.substr(pos, 7) != "HTTP/1.") std::abort();
        const auto end = out.find("\r\n\r\n", pos);
        if (end == std::string_view::npos) std::abort();
        const auto head = out.substr(pos, end - pos);
        pos = end + 4;
        // In "HTTP/1.1 202 Accepted" the code starts at offset 9.
        const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
        if (status < 100 || status > 999) std::abort();
        const bool noBody = status < 200 || status == 204 || status == 304;
        const std::size_t length = contentLength(head);
        if (noBody || length == 0) continue;
        if (pos == out.size() || out.substr(pos, 7) == "HTTP/1.") continue;  // to HEAD
        // Fewer bytes than the stated length mean that the connection ended in the middle of a
        // reply.
        if (out.size() - pos < length) std::abort();
        pos += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietLog();
    if (size == 0) return 0;
    http::ServerSettings settings;
    // The first byte picks how much one socket read takes, so heads and bodies split
    // at every place.
    settings.readSize = 1 + data[0] % 64;
    ++data;
    --size;

    asio::io_context ioc;
    Socket server(ioc);
    Socket client(ioc);
    asio::local::connect_pair(server, client);
    asio::co_spawn(ioc,
                   http::ServeConnection(std::move(server), http::Responder{nullptr, &routes()}, settings,
                                         "fuzz:1"),
                   asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            // The result is ignored because the server may close before it has taken all the
            // bytes.
            co_await asio::async_write(client, asio::buffer(data, size), kAwait);
            boost::system::error_code ec;
            client.shutdown(asio::socket_base::shutdown_send, ec);
        },
        asio::detached);
    std::string out;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            char chunk[4096];
            for (;;) {
                auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kAwait);
                out.append(chunk, n);
                if (ec) break;
            }
            boost::system::error_code ignored;
            client.close(ignored);
        },
        asio::detached);
    // Returns when all three coroutines have ended, so `out` is complete and the locals they refer
    // to are still alive. One thread drives them in turn: replies are drained while the writer
    // waits, so full socket buffers cannot block both sides.
    ioc.run();
    checkReplies(out);
    return 0;
}
