// The client against the real ClickHouse that scripts/run-tests starts (its TLS port
// and CA come from the environment; missing variables fail the tests).

#include "platform/clickhouse/client.h"
#include "tests/support/client_helpers.h"
#include "tests/support/require_real_server.h"
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>

namespace clickhouse {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Logs in to a running server over TLS and checks what the client makes of the outcome: a good
// login, logins the server refuses, and a certificate it must not accept. SetUp fills server_, and
// the tests take the address, database, accounts and CA file from there. The usual path is a
// ScopedCertFile, then Client::Open with settings(), then PingNow. A ping that fails carries
// either the server's exception or a TLS error, and the tests tell the two apart.
class RealServerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies can dereference
    // server_ without a check.
    void SetUp() override {
        ASSERT_TRUE(testsupport::RequireRealServer(server_));
    }

    // Reads server_, so it may be called only after SetUp has succeeded. Fields not set here keep
    // the defaults of Settings.
    Settings settings(std::string user = "default", std::string password = "") const {
        Settings s;
        s.addresses = {server_->Address()};
        s.database = server_->database;
        s.user = std::move(user);
        s.password = std::move(password);
        return s;
    }

    std::optional<testsupport::RealServer> server_;
};

TEST_F(RealServerTest, PingNegotiatesTheServersRevisionAndStaysIdle) {
    // Declared before the client, so it is destroyed after it.
    testsupport::ScopedCertFile trust(server_->caFile);
    auto client = Client::Open(settings());
    const Result<void> pinged = testsupport::PingNow(client);
    ASSERT_TRUE(pinged) << pinged.error().Message();
    ASSERT_TRUE(testsupport::PingNow(client));
    // Two pings over separate connections would count 2 here.
    EXPECT_EQ(client->Stats().opened, 1u) << "the second ping reused the connection";
    EXPECT_EQ(client->Stats().idle, 1u);
    testsupport::RunOnClient(client, [](std::shared_ptr<Client> c) -> asio::awaitable<void> {
        Result<Lease> lease = co_await c->Acquire();
        EXPECT_TRUE(lease);
        // A gtest ASSERT does a plain return, which a coroutine does not allow, hence EXPECT and
        // co_return.
        if (!lease) co_return;
        const ServerConnection& connection = lease->Connection();
        EXPECT_EQ(connection.Server().name, "ClickHouse");
        EXPECT_EQ(connection.Server().revision, 54412u);
        EXPECT_EQ(connection.Revision(), 54412u);
        EXPECT_EQ(connection.Server().timeZone, "Etc/UTC");
        EXPECT_FALSE(connection.LocalAddress().empty());
        lease->Release(true);
    });
}

TEST_F(RealServerTest, PasswordReachesTheServer) {
    testsupport::ScopedCertFile trust(server_->caFile);
    auto client = Client::Open(settings(server_->lockedUser, server_->lockedPassword));
    const Result<void> pinged = testsupport::PingNow(client);
    EXPECT_TRUE(pinged) << pinged.error().Message();
}

struct RefusedCase {
    // Becomes the test's name, so it must be unique and hold only letters, digits and underscores.
    const char* what;
    bool lockedUser;
    std::string password;
    std::string database;  // "" for the real one
    std::int32_t code;
};

class RefusedLoginTest : public RealServerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedLoginTest, ServerExceptionFromTheHello) {
    testsupport::ScopedCertFile trust(server_->caFile);
    const RefusedCase& c = GetParam();
    Settings s = settings(c.lockedUser ? server_->lockedUser : "default", c.password);
    if (!c.database.empty()) s.database = c.database;
    auto client = Client::Open(s);
    const Result<void> pinged = testsupport::PingNow(client);
    ASSERT_FALSE(pinged);
    // Fatal, because the lines below dereference Exception().
    ASSERT_TRUE(pinged.error().IsServerException()) << pinged.error().Message();
    EXPECT_EQ(pinged.error().Exception()->code, c.code);
    EXPECT_EQ(pinged.error().Exception()->name, "DB::Exception");
    // rfind from position 0 can match only at the very start, so npos means that the message lacks
    // the prefix.
    EXPECT_EQ(pinged.error().Exception()->message.rfind("DB::Exception:", 0), std::string::npos);
    // A refused connection must be neither kept for reuse nor counted as lent.
    EXPECT_EQ(client->Stats().idle, 0u);
    EXPECT_EQ(client->Stats().lent, 0u);
}

INSTANTIATE_TEST_SUITE_P(Logins, RefusedLoginTest,
                         ::testing::Values(RefusedCase{"wrong_password_of_locked_user", true, "wrong", "", 193},
                                           RefusedCase{"no_password_for_locked_user", true, "", "", 194},
                                           RefusedCase{"unknown_database", false, "", "no_such_db", 81}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.what);
                         });

TEST_F(RealServerTest, CertificateFromAnUntrustedCaFails) {
    testsupport::ScopedCertFile trust(testsupport::TestCa::Trusted().CaFile());  // not the server's CA
    auto client = Client::Open(settings());
    const Result<void> pinged = testsupport::PingNow(client);
    ASSERT_FALSE(pinged);
    // The handshake fails before the server can answer a login, so the error comes from the TLS
    // layer.
    EXPECT_FALSE(pinged.error().IsServerException());
    EXPECT_EQ(pinged.error().Code().category(), asio::error::get_ssl_category()) << pinged.error().Message();
}

}  // namespace
}  // namespace clickhouse
