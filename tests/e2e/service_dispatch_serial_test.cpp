// Which requests reach the route and what the server itself answers to the rest, and
// what happens to a body the route left unread: whether the connection then carries
// the next request.

#include "tests/e2e/service_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace servicetest {
namespace {

using DispatchTest = ServiceSuite<DatabaseBehaviour::stores>;

struct DispatchCase {
    std::string name;
    std::string request;  // the whole message
    int status = 0;
    // The URL text of the access line; nullopt: the route is not reached and no line
    // names `target`.
    std::optional<std::string> accessLine;
    std::string target;  // as sent, for the absence check
    bool stores = false;
    std::vector<std::pair<std::string, std::string>> headers = {};  // exact values
    std::optional<std::string> body = std::nullopt;                // exact body
    std::string bodyHolds = "";                                     // a part of the body
    bool closes = false;                                            // "Connection: close" and closed
    bool head = false;
};

const std::string notFoundBody = "404 page not found\n";
const std::vector<std::pair<std::string, std::string>> notFoundHeaders = {
    {"content-type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}};

DispatchCase notFound(std::string name, std::string method, std::string target) {
    DispatchCase c;
    c.name = std::move(name);
    c.request = Message(method, target, "", std::string_view("{}"));
    c.status = 404;
    c.target = std::move(target);
    c.headers = notFoundHeaders;
    c.body = notFoundBody;
    return c;
}

DispatchCase redirect(std::string name, std::string method, std::string target, std::string location) {
    DispatchCase c;
    c.name = std::move(name);
    c.request = Message(method, target, "", std::string_view("{}"));
    c.status = 301;
    c.target = std::move(target);
    c.headers = {{"location", std::move(location)}};
    c.body = "";
    return c;
}

DispatchCase routed(std::string name, std::string method, std::string target, int status, std::string urlText,
                    std::optional<std::string> body) {
    DispatchCase c;
    c.name = std::move(name);
    std::optional<std::string_view> bodyView;
    if (body) bodyView = *body;
    c.request = Message(method, target, "", bodyView);
    c.status = status;
    c.target = std::move(target);
    c.accessLine = std::move(urlText);
    c.stores = status == 202;
    c.body = "";
    return c;
}

TEST_F(DispatchTest, TheDispatchTableRowByRow) {
    std::vector<DispatchCase> cases = {
        routed("escaped letter reaches the route and prints as sent", "POST", "/api/v1/metrics/%65ndpoint?case=escaped",
               202, "/api/v1/metrics/%65ndpoint?case=escaped", "{}"),
        routed("any method: PUT", "PUT", "/api/v1/metrics/endpoint?case=put", 202,
               "/api/v1/metrics/endpoint?case=put", "{}"),
        routed("any method: DELETE", "DELETE", "/api/v1/metrics/endpoint?case=delete", 202,
               "/api/v1/metrics/endpoint?case=delete", "{}"),
        routed("a lone question mark stays", "POST", "/api/v1/metrics/endpoint?", 202, "/api/v1/metrics/endpoint?",
               "{}"),
        routed("query order kept", "POST", "/api/v1/metrics/endpoint?b=2&a=1&case=order", 202,
               "/api/v1/metrics/endpoint?b=2&a=1&case=order", "{}"),
        routed("absolute target, any host, password never printed", "POST",
               "HTTP://user:secret@example.invalid:8080/api/v1/metrics/endpoint?case=absolute", 202,
               "http://user@example.invalid:8080/api/v1/metrics/endpoint?case=absolute", "{}"),
        routed("CONNECT to the route's path reaches it", "CONNECT", "/api/v1/metrics/endpoint?case=connect", 400,
               "/api/v1/metrics/endpoint?case=connect", std::nullopt),
        notFound("trailing slash", "POST", "/api/v1/metrics/endpoint/"),
        notFound("upper case", "POST", "/API/v1/metrics/endpoint"),
        notFound("fewer segments", "POST", "/api/v1/metrics"),
        notFound("more segments", "POST", "/api/v1/metrics/endpoint/more"),
        notFound("an escaped slash does not divide a segment", "POST", "/api/v1/metrics%2Fendpoint"),
        notFound("CONNECT is never redirected", "CONNECT", "/api/v1//metrics/endpoint"),
        redirect("repeated slash with query", "POST", "/api/v1//metrics/endpoint?x=1", "/api/v1/metrics/endpoint?x=1"),
        redirect("single-dot segment", "POST", "/api/v1/./metrics/endpoint", "/api/v1/metrics/endpoint"),
        redirect("double-dot segment", "POST", "/api/v1/x/../metrics/endpoint", "/api/v1/metrics/endpoint"),
        redirect("double-dot never above the root", "POST", "/../api/v1/metrics/endpoint", "/api/v1/metrics/endpoint"),
    };
    {
        DispatchCase c;
        c.name = "GET redirect carries a short HTML link";
        c.target = "/api/v1//metrics/endpoint?case=get-redirect";
        c.request = Message("GET", c.target);
        c.status = 301;
        c.headers = {{"location", "/api/v1/metrics/endpoint?case=get-redirect"}};
        c.bodyHolds = "<a href=\"/api/v1/metrics/endpoint?case=get-redirect\">";
        cases.push_back(c);
    }
    {
        DispatchCase c;
        c.name = "OPTIONS *";
        c.target = "*";
        c.request = Message("OPTIONS", "*");
        c.status = 200;
        c.headers = {{"content-length", "0"}};
        c.body = "";
        cases.push_back(c);
    }
    {
        DispatchCase c;
        c.name = "GET *";
        c.target = "*";
        c.request = Message("GET", "*");
        c.status = 400;
        c.headers = {{"connection", "close"}};
        c.body = "";
        c.closes = true;
        cases.push_back(c);
    }
    {
        DispatchCase c;
        c.name = "HEAD to a path with a trailing slash: 404 without a body";
        c.target = "/api/v1/metrics/endpoint/?case=head";
        c.request = Message("HEAD", c.target);
        c.status = 404;
        c.headers = {{"content-type", "text/plain; charset=utf-8"}};
        c.body = "";
        c.head = true;
        cases.push_back(c);
    }

    std::size_t expectedInserts = Db().Inserts().size();
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Client client;
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send(c.request));
        const std::optional<e2e::Reply> reply = client.Read(c.head);
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(reply->status, c.status) << reply->statusLine;
        for (const auto& [name, value] : c.headers) EXPECT_EQ(reply->get(name), value) << name;
        if (c.body) {
            EXPECT_EQ(reply->body, *c.body);
        }
        EXPECT_NE(reply->body.find(c.bodyHolds), std::string::npos) << Printable(reply->body);
        if (c.closes) {
            EXPECT_TRUE(client.ClosedByPeer()) << "the connection stays open";
        }
        if (c.accessLine) {
            EXPECT_TRUE(HasAccessLine(Svc(), *c.accessLine, c.status));
        }
        if (c.stores) ++expectedInserts;
        EXPECT_EQ(Db().Inserts().size(), expectedInserts);
    }

    // A request that reaches the route after all the others: once its line is there,
    // the lines of the earlier requests would be too.
    const std::string marker = CaseTarget("dispatch-marker");
    {
        e2e::Client client;
        ASSERT_TRUE(client.Send(Message("POST", marker, "", std::string_view("{}"))));
        ASSERT_TRUE(client.Read().has_value());
        ASSERT_TRUE(HasAccessLine(Svc(), marker, 202));
    }
    const std::string log = Svc().Stderr();
    for (const DispatchCase& c : cases) {
        if (!c.accessLine) {
            EXPECT_TRUE(HasNoAccessLine(log, c.target)) << c.name;
        }
    }
}

TEST_F(DispatchTest, AnUnreadDeclaredQuarterMebibyteOrMoreClosesTheConnection) {
    const std::string object = R"({"service":"declared-1MiB"})";
    const std::string target = CaseTarget("declared-1MiB");
    const std::size_t before = Db().Inserts().size();
    e2e::Client client;
    ASSERT_TRUE(client.connected());
    // Only the object is sent: the rest of the declared mebibyte never comes.
    ASSERT_TRUE(client.Send(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n{}",
                                        target, object)));
    const std::optional<e2e::Reply> reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 202);
    EXPECT_EQ(reply->get("connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());
    ASSERT_EQ(Db().Inserts().size(), before + 1);
    EXPECT_EQ(Db().Inserts().back().row, (StoredRow{0, "declared-1MiB", "", 0, 0, ""}));
}

struct DrainCase {
    std::string name;
    std::string request;
    std::string nextTarget;
};

TEST_F(DispatchTest, ASmallRestIsDroppedAndTheSameConnectionServesTheNextRequest) {
    const std::string filler(100 * 1024, 'x');
    const std::string declaredBody = std::string(R"({"service":"drained-declared"})") + filler;
    const std::string chunkedBody = std::string(R"({"service":"drained-chunked"})") + filler;
    const std::vector<DrainCase> cases = {
        {"100 KiB after the object, declared", Message("POST", CaseTarget("drained-declared"), "", declaredBody),
         CaseTarget("next-after-declared")},
        {"100 KiB after the object, in chunks",
         Message("POST", CaseTarget("drained-chunked"), "", chunkedBody, true, 4096),
         CaseTarget("next-after-chunked")},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Db().Inserts().size();
        e2e::Client client;
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send(c.request));
        const std::optional<e2e::Reply> first = client.Read();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->status, 202);
        EXPECT_FALSE(first->has("connection") && first->get("connection") == "close");

        ASSERT_TRUE(client.Send(Message("POST", c.nextTarget, "",
                                        std::string_view(R"({"service":"next"})"))));
        const std::optional<e2e::Reply> second = client.Read();
        ASSERT_TRUE(second.has_value()) << "the connection did not carry the next request";
        EXPECT_EQ(second->status, 202);
        EXPECT_TRUE(HasAccessLine(Svc(), c.nextTarget, 202));

        const std::vector<SeenInsert> inserts = Db().Inserts();
        ASSERT_EQ(inserts.size(), before + 2);
        EXPECT_EQ(inserts[before + 1].row, (StoredRow{0, "next", "", 0, 0, ""}));
    }
}

TEST_F(DispatchTest, AnExpectContinueBodyIsNotDrained) {
    const std::string object = R"({"service":"expect-undrained"})";
    const std::string target = CaseTarget("expect-undrained");
    e2e::Client client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                                        "Content-Length: {}\r\n\r\n",
                                        target, object.size() + 10)));
    const std::optional<e2e::Reply> interim = client.Read(false, 10s);
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    // The object, but not the ten bytes after it: the route stops at the object's end.
    ASSERT_TRUE(client.Send(object));
    const std::optional<e2e::Reply> reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 202);
    EXPECT_EQ(reply->get("connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());
}

}  // namespace
}  // namespace servicetest
