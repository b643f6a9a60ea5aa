// storage::connect with a password the real server refuses for "default". The password
// is read once per process, so this file sets it before anything connects.

#include "app/storage/clickhouse/client.h"
#include "tests/support/require_real_server.h"
#include "tests/support/tcp_relay.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace storage {
namespace {

const bool passwordSet = [] { return ::setenv(passwordVariable, "not-the-password", 1) == 0; }();

TEST(RefusedLoginTest, PrintsTheExceptionLineAndLeavesTheHandleEmpty) {
    ASSERT_TRUE(passwordSet);
    std::optional<testsupport::RealServer> server;
    ASSERT_TRUE(testsupport::RequireRealServer(server));
    testsupport::TcpRelay relay(databasePort, server->securePort);
    ASSERT_TRUE(relay.Listening()) << "port " << databasePort << ": " << relay.Error();
    ::setenv("SSL_CERT_FILE", server->caFile.c_str(), 1);

    ::testing::internal::CaptureStdout();
    auto result = connect();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().IsServerException()) << result.error().Message();
    const clickhouse::Error error = result.error();  // error() hands out a copy
    const clickhouse::ServerException& e = *error.Exception();
    EXPECT_EQ(e.code, 193);
    EXPECT_NE(e.message.find("Wrong password"), std::string::npos) << e.message;
    EXPECT_EQ(out, "Exception [193] " + e.message + " \n" + e.stackTrace + "\n");
    EXPECT_EQ(out.find("not-the-password"), std::string::npos);

    ::testing::internal::CaptureStdout();
    Connect();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), out) << "Connect prints the same line";
    EXPECT_EQ(Connection, nullptr);
}

}  // namespace
}  // namespace storage
