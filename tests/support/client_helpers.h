#pragma once

// Running the client's awaitables from a test's plain thread.

#include "platform/clickhouse/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace testsupport {

// Runs work(client) inside client.Run (on a strand of the client) and waits for it.
template <class F>
auto RunOnClient(const std::shared_ptr<clickhouse::Client>& client, F work) {
    return boost::asio::co_spawn(client->Executor(), client->Run(std::move(work)), boost::asio::use_future).get();
}

inline clickhouse::Result<void> PingNow(const std::shared_ptr<clickhouse::Client>& client) {
    return boost::asio::co_spawn(client->Executor(), client->Ping(), boost::asio::use_future).get();
}

// Waits (polling, up to `limit`) until condition() holds; returns whether it did. For
// effects that happen on another thread soon but not at once, such as a close seen
// through a socket.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
