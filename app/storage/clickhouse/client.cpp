/*
 * Opens the process-wide ClickHouse client and proves it with one ping before publishing it.
 * Connect calls connect, which builds the settings, opens a client and blocks on the ping; only a
 * client whose ping succeeded is moved into Connection. A server exception is printed as well as
 * returned, and Connect then drops the error.
 */
#include "app/storage/clickhouse/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace storage {

std::shared_ptr<clickhouse::Client> Connection;

namespace {

// Read once, at the first connect, and kept nowhere else.
const std::string& password() {
    static const std::string value = [] {
        const char* text = std::getenv(passwordVariable);
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        return std::string(text != nullptr ? text : "");
    }();
    return value;
}

// One write straight to the descriptor, so the line cannot interleave with other
// output; a failed or short write is ignored.
void writeStdout(const std::string& text) {
    [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

std::string exceptionLine(const clickhouse::ServerException& exception) {
    return fmt::format("Exception [{}] {} \n{}\n", exception.code, exception.message, exception.stackTrace);
}

clickhouse::Settings connectSettings() {
    clickhouse::Settings settings;
    settings.addresses = {fmt::format("{}:{}", databaseHost, databasePort)};
    settings.database = std::string(databaseName);
    settings.user = std::string(databaseUser);
    settings.password = password();
    return settings;
}

clickhouse::Result<std::shared_ptr<clickhouse::Client>> connect() {
    std::shared_ptr<clickhouse::Client> client = clickhouse::Client::Open(connectSettings());
    // The ping runs on the client's executor while this thread sleeps in get, so a call from that
    // executor could block the thread the ping needs.
    std::future<clickhouse::Result<void>> pinged =
        boost::asio::co_spawn(client->Executor(), client->Ping(), boost::asio::use_future);
    clickhouse::Result<void> answered = pinged.get();
    if (!answered) {
        const clickhouse::Error& error = answered.error();
        if (const clickhouse::ServerException* exception = error.Exception()) {
            writeStdout(exceptionLine(*exception));
        }
        return error;
    }
    return client;
}

void Connect() {
    clickhouse::Result<std::shared_ptr<clickhouse::Client>> opened = connect();
    // After a failure Connection stays empty, and AddEndpointMetric then answers emptyHandle.
    if (opened) Connection = std::move(*opened);
}

}  // namespace storage
