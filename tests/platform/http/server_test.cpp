/*
 * Drives the server through raw sockets and checks replies byte by byte: dispatch, limits,
 * malformed input, body framing, reply fields, faults and connection reuse. The handlers go once
 * into the process-wide route table, and the server of each test dispatches to them. Most tests
 * walk a table of rows: open a connection, send the request, read the reply, then prove that the
 * connection either still answers a further request or has ended. Handlers run on the server's
 * threads, so what they record for a test is kept in one object behind a mutex.
 */
#include "platform/http/errors.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "tests/platform/http/http_test_support.h"
#include "tests/platform/http/test_handlers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>

namespace {

using httptest::RawClient;
using httptest::Reply;
namespace bhttp = boost::beast::http;

// The rows of the dispatch table spell this path out in many variants, so a change here has to be
// made there too.
constexpr std::string_view kRoute = "/api/v1/metrics/endpoint";

// What the handlers saw last, for the cases that check a handler's side of things.
struct Seen {
    std::mutex mutex;
    boost::system::error_code writeError;
    int routeCalls = 0;
};
// One object for the whole process: its values carry over from test to test, and a test that
// counts has to compare before and after.
Seen& seen() {
    static Seen s;
    return s;
}

// Handle refuses a pattern it already has, and gtest runs SetUpTestSuite again when tests are
// repeated, so a second pass would fail without call_once.
void registerRoutes() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto add = [](std::string_view pattern, http::Handler h) {
            ASSERT_FALSE(http::Handle(pattern, std::move(h)));
        };
        // The field and the counter are two separate signs that this handler ran: one the client
        // sees, one it does not.
        add(kRoute, [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
            const auto body = co_await httptest::ReadAll(*r.body);
            {
                std::lock_guard lock(seen().mutex);
                ++seen().routeCalls;
            }
            w.Header().set("X-Route", r.target);
            w.WriteHeader(202);
            (void)body;
        });
        add("/echo", [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
            const auto body = co_await httptest::ReadAll(*r.body);
            // A failed read does not stop the handler: it reports the error in a field and still
            // writes the bytes that came before it.
            w.Header().set("X-Body-Error", body.error ? "yes" : "no");
            (void)w.Write(body.bytes);
        });
        add("/object", [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
            const auto body = co_await httptest::ReadObject(*r.body);
            w.Header().set("X-Read", std::to_string(body.bytes.size()));
            w.WriteHeader(202);
        });
        // Never touches r.body, so whatever the client sent is left for the server to drop or to
        // close on.
        add("/ignore", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            w.WriteHeader(202);
            co_return;
        });
        // Sends no final status of its own; the server has to add the 200 after the 103.
        add("/interim", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            w.Header().set("Link", "</a.css>; rel=preload");
            w.WriteHeader(103);
            co_return;
        });
        add("/nocontent", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            w.WriteHeader(204);
            // The refusal shows only in this return value, so it is stored where
            // NoContentRefusesABody can read it.
            const auto ec = w.Write("refused");
            std::lock_guard lock(seen().mutex);
            seen().writeError = ec;
            co_return;
        });
        add("/second-status", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            // The first final status settles the reply: the 500 below changes nothing, and the
            // body still goes out under 201.
            w.WriteHeader(201);
            w.Header().set("X-Late", "1");  // after the status: not sent
            w.WriteHeader(500);
            (void)w.Write("created");
            co_return;
        });
        add("/badstatus", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            w.WriteHeader(1000);
            co_return;
        });
        add("/throw", [](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
            throw std::runtime_error("handler broke");
            co_return;
        });
        add("/hello", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            (void)w.Write("hello");
            co_return;
        });
        add("/empty", [](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
            co_return;
        });
        add("/json", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            (void)w.Write("{\"a\":1}");
            co_return;
        });
        // The length of 3 is given because the data starts with a zero byte, where a plain C
        // string would end.
        add("/binary", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            (void)w.Write(std::string_view("\x00\x01\x02", 3));
            co_return;
        });
        add("/typed", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            w.Header().set(bhttp::field::content_type, "application/json");
            (void)w.Write("{}");
            co_return;
        });
        // The handler asks for the close through an ordinary reply field, and the server has to
        // act on it as well as send it.
        add("/close", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            w.Header().set(bhttp::field::connection, "close");
            co_return;
        });
    });
}

// gtest builds a new fixture for each test, so each has its own server and port, while the routes
// and seen() are shared by all.
class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerRoutes(); }

    // One request on a fresh connection.
    std::optional<Reply> once(std::string_view request, bool headRequest = false) {
        // The client closes its socket on return, so this suits only cases that do not care what
        // happens to the connection afterwards.
        RawClient c(server_.port());
        EXPECT_TRUE(c.Send(request));
        return c.ReadReply(headRequest);
    }

    // A request that the same connection can always answer, to show it is still open
    // and in step.
    static void expectStillServes(RawClient& c) {
        // If the reply before this one left bytes over, or stated a wrong length, ReadReply would
        // start in the wrong place here and the status or body would not match.
        ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "hello");
    }

    httptest::TestServer server_;  // the process's route table
};

// The target goes into the request line as it is, so rows can pass "*", a full URL or an
// authority.
std::string get(std::string_view target, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

TEST_F(ServerTest, DispatchFollowsTheRouteTable) {
    // "%65" is "e", so that path matches once decoded, while "%2F" does not split a segment and
    // gives 404. A path that needs cleaning is answered with 301 to the cleaned one, query kept.
    // Only the GET row gets an HTML body, in which "&" is written "&amp;" although Location keeps
    // it bare. CONNECT is matched by path but not redirected.
    const struct {
        const char* name;
        std::string request;
        int status;
        std::string location;  // expected "Location", if any
        std::string body;
        bool reachesRoute;
        bool closes;
    } rows[] = {
        {"route path", get(kRoute), 202, "", "", true, false},
        {"route path, any method, query", "PATCH /api/v1/metrics/endpoint?b=2&a=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}",
         202, "", "", true, false},
        {"percent-escaped letter still matches", get("/api/v1/metrics/%65ndpoint"), 202, "", "", true, false},
        {"absolute target", get("http://example.com/api/v1/metrics/endpoint"), 202, "", "", true, false},
        {"escaped slash stays inside its segment", get("/api/v1/metrics%2Fendpoint"), 404, "",
         "404 page not found\n", false, false},
        {"trailing slash", get("/api/v1/metrics/endpoint/"), 404, "", "404 page not found\n", false, false},
        {"other letter case", get("/API/v1/metrics/endpoint"), 404, "", "404 page not found\n", false, false},
        {"fewer segments", get("/api/v1/metrics"), 404, "", "404 page not found\n", false, false},
        {"more segments", get("/api/v1/metrics/endpoint/x"), 404, "", "404 page not found\n", false, false},
        {"repeated slash, POST: empty body, query kept",
         "POST /api/v1//metrics/endpoint?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}", 301,
         "/api/v1/metrics/endpoint?x=1", "", false, false},
        {"repeated slash, GET: HTML link, escaped", get("/api/v1//metrics/endpoint?x=1&y=2"), 301,
         "/api/v1/metrics/endpoint?x=1&y=2",
         "<a href=\"/api/v1/metrics/endpoint?x=1&amp;y=2\">Moved Permanently</a>.\n", false, false},
        {"dot segments resolved", get("/api/./v1/x/../metrics/endpoint", "PUT"), 301,
         "/api/v1/metrics/endpoint", "", false, false},
        {"double dot never above the root", get("/../api", "DELETE"), 301, "/api", "", false, false},
        {"cleaning keeps the trailing slash", get("/a//b/", "POST"), 301, "/a/b/", "", false, false},
        {"OPTIONS *", get("*", "OPTIONS"), 200, "", "", false, false},
        {"GET * closes", get("*"), 400, "", "", false, true},
        {"CONNECT on the route's path", get(kRoute, "CONNECT"), 202, "", "", true, false},
        {"CONNECT never redirected", get("/api/v1//metrics/endpoint", "CONNECT"), 404, "",
         "404 page not found\n", false, false},
        {"CONNECT to an authority", get("example.com:443", "CONNECT"), 404, "", "404 page not found\n",
         false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int callsBefore;
        {
            // The counter spans the whole process, so only the difference over this one request
            // says anything about the row.
            std::lock_guard lock(seen().mutex);
            callsBefore = seen().routeCalls;
        }
        RawClient c(server_.port());
        ASSERT_TRUE(c.Send(row.request));
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, row.status) << r->head;
        EXPECT_EQ(r->get("location"), row.location);
        EXPECT_EQ(r->body, row.body);
        // Rows that miss the route must neither carry its field nor raise its counter; rows that
        // reach it raise the counter by exactly one.
        EXPECT_EQ(r->has("x-route"), row.reachesRoute);
        {
            std::lock_guard lock(seen().mutex);
            EXPECT_EQ(seen().routeCalls - callsBefore, row.reachesRoute ? 1 : 0);
        }
        if (row.status == 404) {
            EXPECT_EQ(r->get("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r->get("x-content-type-options"), "nosniff");
        }
        // On a connection that stays open, a reply without a body has to say so, or the client
        // could not tell where the next one starts.
        if (row.status == 301 && row.body.empty()) {
            EXPECT_EQ(r->get("content-length"), "0");
        }
        if (row.status == 200) {
            EXPECT_EQ(r->get("content-length"), "0");
        }
        // get gives an empty string for an absent field: an HTTP/1.1 connection that is kept says
        // nothing about it.
        EXPECT_EQ(r->get("connection"), row.closes ? "close" : "");
        if (row.closes) {
            EXPECT_TRUE(c.PeerClosed());
        } else {
            expectStillServes(c);
        }
    }
}

TEST_F(ServerTest, RouteSeesTheTargetAsSent) {
    // Neither the escape nor the order of the query may change: the handler sees "%65" and b
    // before a, although the route was matched on the decoded path.
    const auto r = once(get("/api/v1/metrics/%65ndpoint?b=2&a=1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("x-route"), "/api/v1/metrics/%65ndpoint?b=2&a=1");
}

TEST_F(ServerTest, HeadAtTheLimitIsServedOneByteMoreIs431) {
    // Taken from the default settings, which the fixture's server also uses for this value, so the
    // test follows a change of the default.
    const std::size_t limit = http::ServerSettings{}.headLimit;
    // A head of exactly `size` bytes, blank line included, in fields of 1,000 bytes.
    auto headOf = [](std::size_t size) {
        std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\n";
        const std::size_t end = size - 2;  // the blank line
        for (int i = 0; head.size() < end; ++i) {
            const std::string name = fmt::format("X-{}: ", i);
            // The room left for this field's value, after its name and line end. Above 2,000 the
            // value takes 1,000, so the next field still has over 900 bytes to fit in; otherwise
            // it takes all and the loop ends exactly at end. With 2,500 left, one value of 1,000
            // leaves 1,500, and the next field fills that. Cutting at 1,000 alone could leave
            // fewer bytes than a name needs, and the unsigned subtraction would wrap.
            const std::size_t left = end - head.size() - name.size() - 2;
            head += name + std::string(left > 2000 ? 1000 : left, 'a') + "\r\n";
        }
        head += "\r\n";
        EXPECT_EQ(head.size(), size);
        return head;
    };
    const struct {
        const char* name;
        std::string head;
        int status;
    } rows[] = {
        {"head of exactly the limit", headOf(limit), 200},
        {"one byte more", headOf(limit + 1), 431},
        {"one field longer than the header map holds",
         "GET /hello HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient c(server_.port());
        ASSERT_TRUE(c.Send(row.head));
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, row.status);
        // Only the head at the limit leaves a usable connection; after a 431 the server ends it.
        if (row.status == 200) {
            expectStillServes(c);
        } else {
            EXPECT_EQ(r->get("connection"), "close");
            EXPECT_TRUE(c.PeerClosed());
        }
    }
}

TEST_F(ServerTest, MalformedRequestsAre400AndClose) {
    // Several rows leave the end of the body open to two readings. With lengths 1 and 2 for "ab",
    // the "b" is either body or the start of a next request, so the server must refuse instead of
    // choosing one.
    const struct {
        const char* name;
        std::string request;
    } rows[] = {
        {"not a request line", "HELLO\r\n\r\n"},
        {"unknown version", "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n"},
        {"field without a colon", "GET /hello HTTP/1.1\r\nHost: t\r\nbroken\r\n\r\n"},
        {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n"},
        {"two Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
        {"conflicting lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"length and chunked together",
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"coding other than chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nxx"},
        {"target that is no URL", "GET hello HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"broken escape in the path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"control byte in the target", std::string("GET /a\x01 HTTP/1.1\r\nHost: t\r\n\r\n")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient c(server_.port());
        ASSERT_TRUE(c.Send(row.request));
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->head;
        // Every row ends the connection too, so that bytes after the bad head are not taken for
        // another request.
        EXPECT_EQ(r->get("connection"), "close");
        EXPECT_TRUE(c.PeerClosed());
    }
}

// Only chunked is decoded: a body whose framing is sound but that carries another
// transfer coding is refused rather than handed on still coded. A Host value with
// blanks or delimiters is no host at all.
TEST_F(ServerTest, UndecodableCodingsAre501AndBadHostsAre400) {
    const struct {
        const char* name;
        std::string request;
        int status;
    } rows[] = {
        {"gzip before chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 501},
        {"another coding in a field of its own",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: x-unknown\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        // Chunked applied twice is a framing no sender may use.
        {"chunked twice", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
        {"blank inside the host", "GET /hello HTTP/1.1\r\nHost: local host\r\n\r\n", 400},
        {"slash inside the host", "GET /hello HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient c(server_.port());
        ASSERT_TRUE(c.Send(row.request));
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, row.status) << r->head;
        EXPECT_EQ(r->get("connection"), "close");
        EXPECT_TRUE(c.PeerClosed());
    }
    // A bracketed IPv6 address with a port is full of colons and still a valid host; the check
    // that refuses blanks and slashes must let it pass.
    const auto ok = once("GET /hello HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->head;
}

TEST_F(ServerTest, ExpectationOtherThanContinueIs417) {
    // The echo route would answer 200, so a 417 shows that the expectation was refused instead.
    const auto r = once("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: something\r\nContent-Length: 1\r\n\r\nx");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 417);
}

TEST_F(ServerTest, ChunkedBodyIsDecoded) {
    RawClient c(server_.port());
    // The extension after "5" is to be ignored, and the trailer after the last chunk has to be
    // consumed as well: left unread, it would stand in front of the next request and
    // expectStillServes would fail.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer-Field: x\r\n\r\n"));
    const auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello world");
    EXPECT_EQ(r->get("x-body-error"), "no");
    expectStillServes(c);
}

TEST_F(ServerTest, BrokenChunkFailsTheBodyReadAndCloses) {
    RawClient c(server_.port());
    // "zz" is no hexadecimal size. From there on the end of the body cannot be found, so no later
    // request could be located and the connection has to close.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\nzz\r\n"));
    const auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("x-body-error"), "yes");
    EXPECT_EQ(r->get("connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
}

TEST_F(ServerTest, BodyWithoutLengthOrChunkingIsEmpty) {
    RawClient c(server_.port());
    // The bytes after the head are the next request, not a body.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto first = c.ReadReply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "");
    // The stated length of 0 is what lets ReadReply stop here and leave the second reply in its
    // buffer.
    EXPECT_EQ(first->get("content-length"), "0");
    const auto second = c.ReadReply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "hello");
}

TEST_F(ServerTest, ReplyFieldsFollowTheBodyAndMethod) {
    const struct {
        const char* name;
        std::string request;
        // Tells ReadReply that no body follows, whatever the length says. For HEAD on /hello it
        // would otherwise wait for 5 bytes that never come.
        bool headRequest;
        std::string contentLength;  // "" for none
        std::string contentType;
        std::string body;
    } rows[] = {
        {"empty body states length 0 and no type", get("/empty"), false, "0", "", ""},
        {"HEAD with empty body states no length", get("/empty", "HEAD"), true, "", "", ""},
        {"HEAD gets the fields of the body but not the body", get("/hello", "HEAD"), true, "5",
         "text/plain; charset=utf-8", ""},
        {"text body", get("/hello"), false, "5", "text/plain; charset=utf-8", "hello"},
        {"JSON body is plain text", get("/json"), false, "7", "text/plain; charset=utf-8", "{\"a\":1}"},
        {"binary body", get("/binary"), false, "3", "application/octet-stream", std::string("\x00\x01\x02", 3)},
        {"handler's type is kept", get("/typed"), false, "2", "application/json", "{}"},
        {"only the first final status counts, fields fixed by it", get("/second-status"), false, "7",
         "text/plain; charset=utf-8", "created"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient c(server_.port());
        ASSERT_TRUE(c.Send(row.request));
        const auto r = c.ReadReply(row.headRequest);
        ASSERT_TRUE(r);
        // Presence is checked apart from the value, since get returns "" both for an absent field
        // and for an empty one.
        EXPECT_EQ(r->has("content-length"), !row.contentLength.empty()) << r->head;
        EXPECT_EQ(r->get("content-length"), row.contentLength);
        EXPECT_EQ(r->get("content-type"), row.contentType);
        EXPECT_EQ(r->body, row.body);
        // An IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", whole.
        EXPECT_TRUE(std::regex_match(r->get("date"),
                                     std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
            << r->get("date");
        EXPECT_FALSE(r->has("x-late"));
        // The next reply must start right here: a HEAD reply carried no body bytes.
        expectStillServes(c);
    }
    // The table has no column for the status, so the 201 is checked here.
    const auto second = once(get("/second-status"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 201);
    // The 21 characters include the carriage return, which shows that the reason phrase ends after
    // "Created".
    EXPECT_EQ(second->head.substr(0, 21), "HTTP/1.1 201 Created\r");
}

TEST_F(ServerTest, ContinueGoesOutWhenTheBodyIsFirstRead) {
    RawClient c(server_.port());
    // The body is held back on purpose. The handler's first read has to bring out the 100; if it
    // did not, both sides would wait until the client's read guard ran out.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    const auto interim = c.ReadReply();
    ASSERT_TRUE(interim);
    // The whole head is compared, so the interim reply must be the status line with no fields.
    EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(c.Send("hello"));
    const auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->get("connection"), "");
    expectStillServes(c);
}

TEST_F(ServerTest, ContinueIsNotSentToHttp10OrForAnEmptyBody) {
    {
        RawClient c(server_.port());
        ASSERT_TRUE(c.Send("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"));
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        // ReadReply returns interim replies too, so a 100 sent by mistake would show up here in
        // place of the 200.
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "hello");
    }
    {
        RawClient c(server_.port());
        // With a length of 0 there is nothing for the client to hold back, so the 200 has to be
        // the first reply.
        ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n"));
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        expectStillServes(c);
    }
}

// Builds the head alone; the caller appends the body, which may be shorter than the stated length.
// extra must be whole field lines, each with its line end.
std::string post(std::string_view target, std::size_t contentLength, std::string_view extra = "") {
    return std::string("POST ") + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

// Encodes that many bytes as chunks of at most 8,192. 256 KiB make 32 chunks, each announced as
// "2000"; one byte more adds a chunk of size "1". Zero bytes give just the closing chunk.
std::string chunked(std::size_t bytes) {
    std::string out;
    const std::size_t chunkSize = 8192;
    while (bytes > 0) {
        const std::size_t n = std::min(chunkSize, bytes);
        out += fmt::format("{:x}\r\n", n);
        out.append(n, 'x');
        out += "\r\n";
        bytes -= n;
    }
    return out + "0\r\n\r\n";
}

TEST_F(ServerTest, UnreadBodyIsDrainedOrTheConnectionClosed) {
    const std::string object = "{\"a\":1}";
    // With a Content-Length the unread rest is known beforehand: 262,143 bytes are dropped, while
    // 262,144 close the connection although only 1,000 were sent. A chunked body states no total,
    // so the server has to read to find out: 262,144 bytes are still dropped and one more closes.
    // In the 100-continue row no 100 was sent, so the server does not drain, even though the bytes
    // are there.
    const struct {
        const char* name;
        std::string request;  // sent whole
        bool keeps;
    } rows[] = {
        {"1 MiB declared, small object read: close",
         post("/object", 1 << 20) + object + std::string(1000, ' '), false},
        {"100 KiB after the object: dropped, kept",
         post("/object", object.size() + 100 * 1024) + object + std::string(100 * 1024, ' '), true},
        {"unread 256 KiB less one: dropped, kept",
         post("/ignore", 256 * 1024 - 1) + std::string(256 * 1024 - 1, 'x'), true},
        {"unread 256 KiB declared: close", post("/ignore", 256 * 1024) + std::string(1000, 'x'), false},
        {"chunked, 256 KiB left: dropped, kept",
         "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(256 * 1024), true},
        {"chunked, one byte more than may be dropped: close",
         "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(256 * 1024 + 1),
         false},
        {"100-continue, body not read: not drained, close",
         post("/ignore", 10, "Expect: 100-continue\r\n") + "0123456789", false},
        {"body cut short by a malformed chunk while draining: close",
         "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n!!\r\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient c(server_.port());
        ASSERT_TRUE(c.Send(row.request));
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202);
        // The outcome stands in the reply's own head, even for the chunk that proves malformed
        // while draining, so the draining has to come before the head is sent.
        EXPECT_EQ(r->get("connection"), row.keeps ? "" : "close");
        if (row.keeps) {
            expectStillServes(c);
        } else {
            // Closing a socket that still holds unread bytes can reach the client as a reset,
            // which PeerClosed also counts as an end.
            EXPECT_TRUE(c.PeerClosed());
        }
    }
}

TEST_F(ServerTest, ContinueRequestReadToItsEndKeepsTheConnection) {
    RawClient c(server_.port());
    // Unlike the 100-continue row of the previous test, the handler reads all 7 bytes of the
    // object, so the server knows where the next request starts and can keep the connection.
    ASSERT_TRUE(c.Send(post("/object", 7, "Expect: 100-continue\r\n")));
    const auto interim = c.ReadReply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.Send("{\"a\":1}"));
    const auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->get("connection"), "");
    expectStillServes(c);
}

TEST_F(ServerTest, InterimStatusGoesOutFirstThen200) {
    RawClient c(server_.port());
    ASSERT_TRUE(c.Send(get("/interim")));
    // ReadReply takes no body for a 1xx status, so the final reply is still waiting for the next
    // call.
    const auto interim = c.ReadReply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 103);
    EXPECT_EQ(interim->get("link"), "</a.css>; rel=preload");
    EXPECT_FALSE(interim->has("content-length"));
    const auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get("content-length"), "0");
    expectStillServes(c);
}

TEST_F(ServerTest, NoContentRefusesABody) {
    RawClient c(server_.port());
    ASSERT_TRUE(c.Send(get("/nocontent")));
    const auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_FALSE(r->has("content-length"));
    {
        // The handler stored this on a server thread, hence the lock.
        std::lock_guard lock(seen().mutex);
        EXPECT_EQ(seen().writeError, http::Error::bodyNotAllowed);
    }
    expectStillServes(c);  // "refused" never reached the wire
}

TEST_F(ServerTest, FaultInAHandlerClosesOnlyItsConnectionAndIsLogged) {
    const struct {
        const char* name;
        const char* target;
        const char* text;
    } rows[] = {
        {"status out of range", "/badstatus", "invalid WriteHeader code 1000"},
        {"exception", "/throw", "handler broke"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row, made before any request, so that the log starts with this
        // row's fault and the offset checked below holds.
        httptest::LogCapture log;
        // Opened and used before the fault, so that the last check is about a connection that
        // already existed when the other one broke.
        RawClient bystander(server_.port());
        expectStillServes(bystander);

        RawClient c(server_.port());
        ASSERT_TRUE(c.Send(get(row.target)));
        EXPECT_TRUE(c.PeerClosed());  // no reply at all

        // The client's own port ties the log line to this very connection.
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
        const std::string want = fmt::format("http: panic serving 127.0.0.1:{}: {}\n", ntohs(local.sin_port), row.text);
        // The client can see the close before the line has come through the log's pipe, so the
        // test waits for it.
        const auto text = log.WaitFor(want);
        EXPECT_NE(text.find(want), std::string::npos) << text;
        // The header of the line, then the message; the stack follows on lines of its own.
        EXPECT_EQ(text.find("http: panic serving"), 20u) << text;
        EXPECT_GT(text.size(), 20 + want.size());

        expectStillServes(bystander);
    }
}

TEST_F(ServerTest, KeepAliveFollowsTheVersion) {
    // The two versions have opposite defaults. HTTP/1.1 keeps the connection without a word and
    // names a close; HTTP/1.0 closes without a word and has to name keep-alive.
    const struct {
        const char* name;
        std::string request;
        std::string connectionField;
        bool keeps;
    } rows[] = {
        {"HTTP/1.1 keeps by default", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", "", true},
        {"HTTP/1.1 asking to close", "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", false},
        {"HTTP/1.0 closes by default", "GET /hello HTTP/1.0\r\n\r\n", "", false},
        {"HTTP/1.0 asking to keep", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
        {"handler asking to close", "GET /close HTTP/1.1\r\nHost: t\r\n\r\n", "close", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient c(server_.port());
        ASSERT_TRUE(c.Send(row.request));
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The reply has to speak the version of its request, which is read off the request text
        // instead of a column in the table.
        const bool http10 = row.request.find("HTTP/1.0") != std::string::npos;
        EXPECT_EQ(r->head.substr(0, 8), http10 ? "HTTP/1.0" : "HTTP/1.1");
        EXPECT_EQ(r->get("connection"), row.connectionField);
        if (row.keeps) {
            // For the kept HTTP/1.0 row this follow-up is an HTTP/1.1 request, so one connection
            // carries both versions.
            expectStillServes(c);
        } else {
            EXPECT_TRUE(c.PeerClosed());
        }
    }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    RawClient c(server_.port());
    // All three requests leave in one string, so the server may receive them together. It must
    // take exactly 3 bytes for each echo body and treat what follows as the next request.
    ASSERT_TRUE(c.Send(post("/echo", 3) + "one" + post("/echo", 3) + "two" + get("/hello")));
    for (const char* want : {"one", "two", "hello"}) {
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, want);
    }
}

TEST_F(ServerTest, SenderLeavingMidBodyFailsTheRead) {
    RawClient c(server_.port());
    // Only 9 of the 100 promised bytes are sent.
    ASSERT_TRUE(c.Send(post("/echo", 100) + "only this"));
    // Closes just the sending side: the server sees the end of the stream, while the client can
    // still read the reply.
    c.ShutdownWrite();
    const auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("x-body-error"), "yes");
    // The bytes that did arrive reach the handler along with the error. The other 91 never come,
    // so the connection cannot be kept.
    EXPECT_EQ(r->body, "only this");
    EXPECT_EQ(r->get("connection"), "close");
}

}  // namespace
