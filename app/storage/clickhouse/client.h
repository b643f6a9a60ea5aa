#pragma once

#include "platform/clickhouse/client.h"
#include "platform/clickhouse/error.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace storage {

// The deployment's database host and the server's native TLS port.
inline constexpr std::string_view databaseHost = "localhost";
inline constexpr std::uint16_t databasePort = 9440;
inline constexpr std::string_view databaseName = "quorvane";
inline constexpr std::string_view databaseUser = "default";
// The login's password comes from here, read once; empty when unset.
inline constexpr const char* passwordVariable = "CLICKHOUSE_PASSWORD";

// The process-wide client: empty until Connect succeeds, then set once and only read.
extern std::shared_ptr<clickhouse::Client> Connection;

// Opens the client and pings the server once; on success keeps the client in
// Connection, otherwise drops the error. Called once at start-up, from a thread that
// is not one of the client's own, before anything reads Connection.
void Connect();

// One opening and one ping. On a server exception (hello or ping) it writes the
// exception line to standard output. Exactly one of client and error comes back.
clickhouse::Result<std::shared_ptr<clickhouse::Client>> connect();

// The settings connect opens the client with.
clickhouse::Settings connectSettings();

// "Exception [code] message \nstack trace\n", the line written for a server exception.
std::string exceptionLine(const clickhouse::ServerException& exception);

}  // namespace storage
