/*
 * Runs many clients at once against one server and checks that each gets its own replies, in
 * order. Every client keeps one connection for a series of echo requests; some then call a handler
 * that throws. Clients only count their successes, and the test compares the totals and the log
 * after joining them.
 */
#include "tests/platform/http/http_test_support.h"
#include "tests/platform/http/test_handlers.h"

#include "platform/http/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using httptest::RawClient;

constexpr int kConnections = 64;
constexpr int kRequestsEach = 20;

class ConcurrentServer : public ::testing::Test {
protected:
    // The members are built first, so server_ is already running when these routes are added; no
    // client connects before the test body.
    ConcurrentServer() {
        EXPECT_FALSE(mux_.Handle("/echo", [this](http::ResponseWriter& w, http::Request& r)
                                              -> boost::asio::awaitable<void> {
            const auto body = co_await httptest::ReadAll(*r.body);
            ++served_;
            w.Header().set("X-Remote", r.remoteAddress);
            (void)w.Write(body.bytes);
        }));
        EXPECT_FALSE(mux_.Handle("/throw", [](http::ResponseWriter&, http::Request&)
                                               -> boost::asio::awaitable<void> {
            // The unreachable co_return makes this lambda a coroutine, so the exception comes out
            // when the awaitable runs, not when the handler is called.
            throw std::runtime_error("broken on purpose");
            co_return;
        }));
    }

    // Destruction runs in reverse: server_ stops first, while the log capture, the counter and the
    // mux its handlers use still exist.
    http::ServeMux mux_;
    std::atomic<int> served_{0};
    httptest::LogCapture log_;
    httptest::TestServer server_{[this](http::ResponseWriter& w, http::Request& r) {
        return mux_.Serve(w, r);
    }};
};

TEST_F(ConcurrentServer, ManyConnectionsAtOnceEachInOrder) {
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            RawClient c(server_.port());
            // Every eighth connection also faults a request at the end: only it closes.
            for (int j = 0; j < kRequestsEach; ++j) {
                // The body names connection and request, so a reply that belongs to another one
                // cannot match.
                const std::string body = "{\"c\":" + std::to_string(i) + ",\"r\":" + std::to_string(j) + "}";
                const bool chunk = j % 2 == 1;
                std::string req = "POST /echo HTTP/1.1\r\nHost: t\r\n";
                if (chunk) {
                    // Chunk sizes are hexadecimal: the 15 bytes of {"c":10,"r":12} are announced
                    // as "f".
                    req += "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", body.size()) + body +
                           "\r\n0\r\n\r\n";
                } else {
                    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                }
                // A client that fails returns early and is missing from good.
                if (!c.Send(req)) return;
                const auto r = c.ReadReply();
                if (!r || r->status != 200 || r->body != body) return;
            }
            // Connections 0, 8, up to 56 do this, which is the kConnections / 8 expected in the
            // log.
            if (i % 8 == 0) {
                if (!c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n") || !c.PeerClosed()) return;
            }
            ++good;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), kConnections);
    EXPECT_EQ(served_.load(), kConnections * kRequestsEach);
    // The log arrives through a pipe and a reader thread, so its lines may come later than the
    // closed connections.
    const auto text = log_.WaitFor("broken on purpose", kConnections / 8);
    std::size_t lines = 0;
    for (auto pos = text.find("http: panic serving 127.0.0.1:"); pos != std::string::npos;
         pos = text.find("http: panic serving 127.0.0.1:", pos + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kConnections / 8));
}

}  // namespace
