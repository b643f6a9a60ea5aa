#include "app/storage/clickhouse/tables/endpoints.h"

#include "app/storage/clickhouse/client.h"
#include "platform/clickhouse/insert.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string_view>
#include <utility>

namespace storage {

namespace {

// The table's columns come from the server's header, in its order.
constexpr std::string_view insertStatement = "INSERT INTO endpoints";

// Runs on the client's strand, which the batch's connection needs.
boost::asio::awaitable<clickhouse::Result<void>> insert(std::shared_ptr<clickhouse::Client> client,
                                                        EndpointMetric metric) {
    clickhouse::Result<clickhouse::InsertBatch> batch =
        co_await clickhouse::PrepareInsert(*client, std::string(insertStatement));
    if (!batch) co_return batch.error();
    const clickhouse::Value row[] = {
        metric.Timestamp,  std::string_view(metric.Service), std::string_view(metric.Endpoint),
        metric.StatusCode, metric.ResponseTime,              std::string_view(metric.Method),
    };
    if (clickhouse::Result<void> appended = batch->Append(row); !appended) co_return appended.error();
    co_return co_await batch->Send();
}

}  // namespace

boost::asio::awaitable<clickhouse::Result<void>> AddEndpointMetric(EndpointMetric metric) {
    std::shared_ptr<clickhouse::Client> client = Connection;
    if (!client) co_return clickhouse::Error(clickhouse::Errc::emptyHandle);
    // The work is built in named steps: g++ 12 mishandles a capturing lambda that is
    // a temporary inside a co_await expression.
    auto work = [metric = std::move(metric)](std::shared_ptr<clickhouse::Client> c) {
        return insert(std::move(c), metric);
    };
    boost::asio::awaitable<clickhouse::Result<void>> running = client->Run(std::move(work));
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    // Spawned with a cancellation slot of its own, so a cancelled caller does not stop
    // the insert: it runs to its end and its answer reaches nobody.
    co_return co_await boost::asio::co_spawn(
        executor, std::move(running),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace storage
