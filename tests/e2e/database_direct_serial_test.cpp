// The service straight against the real ClickHouse 18.16, with no front: a TCP relay
// on 9440 passes the TLS through to the server's secure port unchanged. That server
// answers the service's insert with an empty header, so the row is refused at append;
// and a login it refuses is printed at start-up.

#include "tests/e2e/database_fixture.h"
#include "tests/support/tcp_relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace dbtest {
namespace {

// What the server sends in place of an answer, read by hand from its wire layout.
struct ServerException {
    std::int32_t code = 0;
    std::string name;
    std::string message;
    std::string stackTrace;
};

class wireReader {
public:
    explicit wireReader(std::string_view bytes) : bytes_(bytes) {}
    bool Byte(std::uint8_t& out) {
        if (pos_ >= bytes_.size()) return false;
        out = static_cast<std::uint8_t>(bytes_[pos_++]);
        return true;
    }
    bool VarUInt(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t b = 0;
            if (!Byte(b)) return false;
            out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    bool String(std::string& out) {
        std::uint64_t n = 0;
        if (!VarUInt(n) || n > bytes_.size() - pos_) return false;
        out.assign(bytes_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    bool Int32(std::int32_t& out) {
        if (bytes_.size() - pos_ < 4) return false;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes_[pos_ + i])) << (8 * i);
        pos_ += 4;
        out = static_cast<std::int32_t>(v);
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

void putVarUInt(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void putString(std::string& out, std::string_view s) {
    putVarUInt(out, s.size());
    out.append(s);
}

// Logs in to the real server's plain port with `password` and returns the exception
// it answers with: what the service is to print when it is refused the same way.
::testing::AssertionResult refusedLogin(const RealDatabase& db, std::string_view password, ServerException* refusal) {
    std::string hello;
    putVarUInt(hello, 0);  // Hello
    putString(hello, "e2e login probe");
    putVarUInt(hello, 2);
    putVarUInt(hello, 36);
    putVarUInt(hello, 54460);
    putString(hello, "quorvane");
    putString(hello, "default");
    putString(hello, password);
    Connection probe(db.plainPort);
    if (!probe.connected() || !probe.Send(hello)) return ::testing::AssertionFailure() << "cannot reach the plain port";
    // The server closes the connection after the exception.
    const std::string answer = probe.ReadUntilClosed(30s);
    wireReader in(answer);
    std::uint64_t type = 0;
    std::uint8_t nested = 0;
    if (!in.VarUInt(type) || type != 2 || !in.Int32(refusal->code) || !in.String(refusal->name) ||
        !in.String(refusal->message) || !in.String(refusal->stackTrace) || !in.Byte(nested)) {
        return ::testing::AssertionFailure() << "the server's answer to a wrong password is not an exception ("
                                             << answer.size() << " bytes)";
    }
    return ::testing::AssertionSuccess();
}

// The line the service prints for a refused start-up: the message without its copy of
// the name and trimmed, one blank, the stack trace.
std::string exceptionLine(const ServerException& e) {
    std::string message = e.message;
    if (message.starts_with(e.name + ":")) message.erase(0, e.name.size() + 1);
    const auto first = message.find_first_not_of(" \t\r\n");
    const auto last = message.find_last_not_of(" \t\r\n");
    message = first == std::string::npos ? std::string() : message.substr(first, last - first + 1);
    return fmt::format("Exception [{}] {} \n{}\n", e.code, message, e.stackTrace);
}

std::size_t occurrences(const std::string& path, std::string_view text) {
    std::ifstream in(path);
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

struct Post {
    std::string name;
    std::string body;
    int status;
};

void postEach(const std::vector<Post>& posts) {
    for (const Post& p : posts) {
        SCOPED_TRACE(p.name);
        Connection connection(servicePort);
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.Send(RouteRequest(p.body)));
        const std::optional<e2e::Reply> reply = connection.Read();
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(reply->status, p.status) << reply->statusLine;
        EXPECT_EQ(reply->body, "");
    }
}

std::size_t wellFormed(const std::vector<Post>& posts) {
    return static_cast<std::size_t>(std::count_if(posts.begin(), posts.end(), [](const Post& p) { return p.status != 400; }));
}

// The real server up, nothing on the fixed ports, and the relay on 9440.
class DirectTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        const std::optional<RealDatabase> db = RealDatabase::FromEnvironment(&missing);
        ASSERT_TRUE(db.has_value()) << missing << " is not set: run the tests through scripts/run-tests";
        db_ = *db;
        ASSERT_TRUE(StartServer(db_));
        ASSERT_TRUE(WaitForFreePorts());
        relay_ = std::make_unique<testsupport::TcpRelay>(databasePort, db_.securePort);
        ASSERT_TRUE(relay_->Listening()) << relay_->Error();
    }
    void TearDown() override {
        if (HasFailure() && service_) {
            std::cerr << "service stdout:\n" << Tail(service_->Stdout()) << "service stderr:\n" << Tail(service_->Stderr());
        }
        service_.reset();
        relay_.reset();
    }

    RealDatabase db_;
    std::unique_ptr<testsupport::TcpRelay> relay_;
    std::unique_ptr<Service> service_;
};

TEST_F(DirectTest, TheOldServersEmptyHeaderRefusesTheRowAtAppendWith500AndNothingIsStored) {
    const std::string m = RunMarker("direct");
    const std::string errorLog = db_.dir + "/log/clickhouse-server.err.log";
    // What a client that sent the empty header's 0-column block would draw.
    const std::string outOfStep = "Unexpected packet Data received from client";
    const std::size_t outOfStepBefore = occurrences(errorLog, outOfStep);

    service_ = std::make_unique<Service>(db_);
    ASSERT_TRUE(service_->WaitServing());
    EXPECT_EQ(service_->Stdout(), "") << "the login and the ping succeed";
    EXPECT_EQ(relay_->Accepted(), 1u) << "the start-up connection";

    const std::vector<Post> posts = {
        {"a full measurement", MeasurementJson(1, m, "/one", 200, 3, "GET"), 500},
        {"another one", MeasurementJson(2, m, "/two", 201, 4, "POST"), 500},
        {"an empty object", "{}", 500},
        {"a cut-off object", fmt::format(R"({{"service":"{}")", m), 400},
        {"a string for an integer", fmt::format(R"({{"service":"{}","timestamp":"1"}})", m), 400},
        {"a third one", MeasurementJson(3, m, "/three", 500, 5, "PUT"), 500},
    };
    postEach(posts);

    // The idle start-up connection takes the first insert; each refusal closes its
    // connection, so every later insert opens one of its own.
    EXPECT_EQ(relay_->Accepted(), wellFormed(posts)) << "connections through the relay";
    std::uint64_t stored = 0;
    ASSERT_TRUE(CountRows(db_, fmt::format("service = '{}'", m), &stored));
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(occurrences(errorLog, outOfStep), outOfStepBefore)
        << "the server saw a 0-column block (" << errorLog << ")";
    EXPECT_EQ(service_->Stdout(), "") << "a refused insert prints nothing";
}

TEST_F(DirectTest, AWrongPasswordPrintsTheServersExceptionAtStartUpAndEveryWellFormedMeasurementGets500) {
    ServerException refusal;
    ASSERT_TRUE(refusedLogin(db_, "wrong", &refusal));
    ASSERT_EQ(refusal.code, 193) << refusal.message;

    const std::string m = RunMarker("password");
    service_ = std::make_unique<Service>(db_, "wrong");
    ASSERT_TRUE(service_->WaitServing());
    EXPECT_EQ(service_->Stdout(), exceptionLine(refusal));

    const std::vector<Post> posts = {
        {"a full measurement", MeasurementJson(1, m, "/one", 200, 3, "GET"), 500},
        {"an empty object", "{}", 500},
        {"the literal null", "null", 500},
        {"an empty body", "", 400},
        {"a cut-off object", fmt::format(R"({{"service":"{}")", m), 400},
        {"a top-level array", fmt::format(R"([{{"service":"{}"}}])", m), 400},
        {"a string for an integer", fmt::format(R"({{"service":"{}","timestamp":"1"}})", m), 400},
        {"another full measurement", MeasurementJson(2, m, "/two", 201, 4, "POST"), 500},
    };
    postEach(posts);

    EXPECT_EQ(relay_->Accepted(), 1u) << "the refused start-up connection is never tried again";
    std::uint64_t stored = 0;
    ASSERT_TRUE(CountRows(db_, fmt::format("service = '{}'", m), &stored));
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(service_->Stdout(), exceptionLine(refusal)) << "nothing more is printed";
}

}  // namespace
}  // namespace dbtest
