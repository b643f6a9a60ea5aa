// storage::connect against the real ClickHouse, reached on the service's fixed port
// 9440 through a relay to the server's TLS port.

#include "app/storage/clickhouse/client.h"
#include "tests/support/require_real_server.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>

namespace storage {
namespace {

// Each test puts a relay on the service's port in front of the real server, chooses the CA file in
// force for its own scope, and then connects. Success is judged by the pool's counters and the
// relay's count of accepted connections, failure by an error that did not come from the server.
// Both tests also require an empty standard output, and teardown empties the process-wide handle
// for the next test.
class RealConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::RequireRealServer(server_));
        // The assertion above has to pass first, since server_ is dereferenced here.
        relay_ = std::make_unique<testsupport::TcpRelay>(databasePort, server_->securePort);
        ASSERT_TRUE(relay_->Listening()) << "port " << databasePort << ": " << relay_->Error();
    }
    void TearDown() override { Connection.reset(); }

    std::optional<testsupport::RealServer> server_;
    std::unique_ptr<testsupport::TcpRelay> relay_;
};

TEST_F(RealConnectTest, SucceedsAndLeavesExactlyOneIdleConnection) {
    testsupport::ScopedCertFile trust(server_->caFile);
    ::testing::internal::CaptureStdout();
    Connect();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(Connection, nullptr);
    const clickhouse::PoolStats stats = Connection->Stats();
    EXPECT_EQ(stats.idle, 1u);
    EXPECT_EQ(stats.lent, 0u);
    EXPECT_EQ(stats.opened, 1u);
    EXPECT_EQ(relay_->Accepted(), 1u);
}

TEST_F(RealConnectTest, UntrustedCertificateFailsWithoutOutput) {
    testsupport::ScopedCertFile trust(testsupport::TestCa::Trusted().CaFile());  // not the server's CA
    ::testing::internal::CaptureStdout();
    auto result = connect();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(result);
    // No server exception exists when the certificate is rejected, so there is no exception line
    // to print.
    EXPECT_FALSE(result.error().IsServerException());
    Connect();
    EXPECT_EQ(Connection, nullptr);
}

}  // namespace
}  // namespace storage
