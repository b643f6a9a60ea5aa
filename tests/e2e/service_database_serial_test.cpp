// The service when the database is not there, refused the start-up login or ping,
// refuses the insert or holds every pooled connection; and when its own port is taken.
// Well-formed bodies get 500 in each case, malformed ones stay 400.

#include "tests/e2e/service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace servicetest {
namespace {

struct BodyCase {
    std::string name;
    std::string body;
    int status;
};

const std::string fullObject =
    R"({"timestamp":1700000000,"service":"svc","endpoint":"/e","status_code":200,"response_time":3,"method":"GET"})";

// Well-formed bodies reach the storage writer and fail there; the others never do.
const std::vector<BodyCase> bodiesWhenStoringFails = {
    {"full-object", fullObject, 500}, {"empty-object", "{}", 500},       {"null-literal", "null", 500},
    {"empty-body", "", 400},          {"cut-off-object", "{\"service\":", 400}, {"top-level-array", "[]", 400},
    {"string-for-integer", R"({"timestamp":"1"})", 400},
};

void postEach(Service& service, const std::vector<BodyCase>& cases, std::string_view prefix) {
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = CaseTarget(fmt::format("{}-{}", prefix, c.name));
        e2e::Client client;
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send(Message("POST", target, "", c.body)));
        const std::optional<e2e::Reply> reply = client.Read();
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(reply->status, c.status) << reply->statusLine;
        EXPECT_EQ(reply->body, "");
        EXPECT_EQ(reply->get("content-length"), "0");
        EXPECT_TRUE(HasAccessLine(service, target, c.status));
    }
}

void dumpOnFailure(Service& service) {
    if (::testing::Test::HasFailure()) {
        std::cerr << "service stderr:\n" << service.Stderr() << "service stdout:\n" << service.Stdout();
    }
}

TEST(ServiceWithoutDatabase, StartsAtOnceAndAnswers500ToWellFormedAnd400ToMalformedBodies) {
    ASSERT_FALSE(PortTaken(servicePort));
    ASSERT_FALSE(PortTaken(databasePort)) << "this case needs nothing on 9440";
    Service service;
    ASSERT_TRUE(service.WaitServing());
    postEach(service, bodiesWhenStoringFails, "down");
    EXPECT_EQ(service.Stdout(), "") << "a refused TCP connection prints nothing";
    const std::vector<std::string> lines = Lines(service.Stderr());
    ASSERT_FALSE(lines.empty());
    std::string message;
    EXPECT_TRUE(IsLogLine(lines.front(), &message));
    EXPECT_EQ(message, "Server started") << "start-up writes nothing else";
    dumpOnFailure(service);
}

struct RefusalCase {
    std::string name;
    DatabaseBehaviour behaviour;
    clickhouse::ServerException exception;
};

TEST(ServiceWithStartUpRefused, PrintsTheExceptionLineThenAnswers500AndNeverConnectsAgain) {
    const std::vector<RefusalCase> cases = {
        {"the hello is refused", DatabaseBehaviour::refusesHello, HelloRefusal()},
        {"the ping is refused", DatabaseBehaviour::refusesPing, PingRefusal()},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(PortTaken(servicePort));
        Database db(c.behaviour);
        ASSERT_TRUE(db.Listening()) << db.Error();
        Service service;
        ASSERT_TRUE(service.WaitServing());
        // Only the outer exception, whole, and nothing of the nested one.
        EXPECT_EQ(service.Stdout(), ExceptionLine(c.exception));
        postEach(service, bodiesWhenStoringFails, "refused");
        EXPECT_EQ(db.Connections(), 1u) << "the failed start-up connection is never tried again";
        EXPECT_EQ(db.Statements(), 0u);
        EXPECT_EQ(service.Stdout(), ExceptionLine(c.exception)) << "inserts print nothing";
        dumpOnFailure(service);
        service.Process().Stop();
    }
}

TEST(ServiceWithInsertsRefused, Answers500AndOpensAFreshConnectionForTheNextInsert) {
    ASSERT_FALSE(PortTaken(servicePort));
    Database db(DatabaseBehaviour::refusesInserts);
    ASSERT_TRUE(db.Listening()) << db.Error();
    Service service;
    ASSERT_TRUE(service.WaitServing());
    postEach(service, bodiesWhenStoringFails, "refused-insert");
    // Three well-formed bodies reached the database, each with its whole row; each
    // refusal closed its connection, so none is reused.
    EXPECT_EQ(db.Statements(), 3u);
    EXPECT_EQ(db.Inserts().size(), 3u);
    EXPECT_EQ(db.Connections(), 3u) << "the start-up connection, then a new one after each refusal";
    if (!db.Inserts().empty()) {
        EXPECT_EQ(db.Inserts().front().row, (StoredRow{1700000000, "svc", "/e", 200, 3, "GET"}));
    }
    EXPECT_EQ(service.Stdout(), "") << "a refused insert prints nothing";
    dumpOnFailure(service);
}

TEST(ServiceWithEverySlotBusy, TheEleventhInsertGivesUpAfterTheAcquireLimitWith500) {
    ASSERT_FALSE(PortTaken(servicePort));
    Database db(DatabaseBehaviour::stallsInserts);
    ASSERT_TRUE(db.Listening()) << db.Error();
    Service service;
    ASSERT_TRUE(service.WaitServing());

    std::vector<std::unique_ptr<e2e::Client>> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(std::make_unique<e2e::Client>());
        ASSERT_TRUE(held.back()->connected());
        ASSERT_TRUE(held.back()->Send(Message("POST", CaseTarget(fmt::format("held-{}", i)), "",
                                              std::string_view(R"({"service":"held"})"))));
    }
    ASSERT_TRUE(db.WaitForStatements(10, 60s)) << db.Statements() << " statements taken";

    const std::string target = CaseTarget("eleventh");
    e2e::Client eleventh;
    ASSERT_TRUE(eleventh.connected());
    ASSERT_TRUE(eleventh.Send(Message("POST", target, "", std::string_view("{}"))));
    const std::optional<e2e::Reply> reply = eleventh.Read(false, 120s);
    ASSERT_TRUE(reply.has_value()) << "no answer to the eleventh insert";
    EXPECT_EQ(reply->status, 500);
    EXPECT_TRUE(HasAccessLine(service, target, 500));
    EXPECT_EQ(db.Statements(), 10u) << "nothing of the eleventh reached the database";
    EXPECT_EQ(db.Connections(), 10u) << "the start-up connection reused, nine opened: no more";

    // A malformed body needs no slot.
    e2e::Client malformed;
    ASSERT_TRUE(malformed.Send(Message("POST", CaseTarget("malformed-while-busy"), "", std::string_view("{"))));
    const std::optional<e2e::Reply> refused = malformed.Read(false, 10s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);

    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(HasNoAccessLine(service.Stderr(), CaseTarget(fmt::format("held-{}", i))))
            << "the held inserts are still waiting for the database";
    }
    dumpOnFailure(service);
}

TEST(ServiceWithItsPortTaken, LogsServerStartedThenWhyServingEndedAndExitsWithStatus1) {
    ASSERT_FALSE(PortTaken(servicePort));
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Connections of earlier cases may linger in TIME_WAIT on the port; they do not
    // keep the service from listening, and must not keep this listener from it either.
    const int on = 1;
    ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(servicePort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener, 16), 0);

    Service service;
    const std::optional<int> status = service.Process().WaitExit(120s);
    close(listener);
    ASSERT_TRUE(status.has_value()) << "the service still runs; stderr: " << service.Stderr();
    EXPECT_EQ(*status, 1);
    const std::vector<std::string> lines = Lines(service.Stderr());
    ASSERT_EQ(lines.size(), 2u) << Printable(service.Stderr());
    std::string started, ended;
    EXPECT_TRUE(IsLogLine(lines[0], &started));
    EXPECT_EQ(started, "Server started");
    EXPECT_TRUE(IsLogLine(lines[1], &ended));
    EXPECT_TRUE(ended.starts_with("Serving ended: ")) << ended;
    EXPECT_GT(ended.size(), std::string_view("Serving ended: ").size()) << "the reason is missing";
    EXPECT_EQ(service.Stdout(), "");
}

}  // namespace
}  // namespace servicetest
