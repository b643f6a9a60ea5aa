#pragma once

// The ClickHouse client: a pool of server connections over verified TLS, safe for
// concurrent use.
//
// Executors. The client owns an io_context run by settings.ioThreads threads of its
// own. Every public awaitable of Client (Ping, Run) may be awaited from a coroutine on
// ANY executor (for example an HTTP server's): the work runs on a fresh strand of the
// client's io_context and the caller resumes on its own executor when it ends.
//
// Anything that holds a lease runs inside Run, on the client's strand:
//
//     Result<void> r = co_await client->Run([](std::shared_ptr<Client> c) -> awaitable<Result<void>> {
//         Result<Lease> lease = co_await c->Acquire();
//         if (!lease) co_return lease.error();
//         ServerConnection& conn = lease->Connection();
//         conn.SetDeadline(ServerConnection::Clock::now() + c->Config().insertTimeout, Errc::insertTimeout);
//         ... co_await conn.Write(...); co_await conn.ReadPacket(...); ...
//         lease->Release(ok);   // or let the lease go: that closes the connection
//         co_return ...;
//     });
//
// Acquire and the lease's connection must be used only there (on the strand that Run
// provides), never directly from a foreign executor.
//
// Lifetime: the client lives as long as a shared_ptr to it; Run keeps one for the
// duration of the work. Leases must not outlive the client's io_context, which Run
// guarantees when the lease lives inside the work.

#include "platform/clickhouse/connection.h"
#include "platform/clickhouse/error.h"
#include "platform/clickhouse/settings.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace clickhouse {

namespace detail {
class Pool;
}
class Client;

// One server connection lent out of the pool. It holds one of the slots until it is
// released or destroyed. Move-only.
class Lease {
public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // A lease let go without Release closes its connection and frees its slot: a
    // connection is never left lent out, and one whose exchange was cut short is
    // never reused.
    ~Lease();

    ServerConnection& Connection() const noexcept { return *connection_; }
    ServerConnection* operator->() const noexcept { return connection_.get(); }
    explicit operator bool() const noexcept { return connection_ != nullptr; }

    // The connection goes to the end of the idle pool when `sound` (the exchange
    // succeeded), it is open and younger than the lifetime, and fewer than maxIdle are
    // idle; otherwise it is closed. In the same step the slot is freed, or handed to
    // the longest waiter together with the front of the idle pool, so the waiter finds
    // what this release left there. The lease is empty afterwards.
    void Release(bool sound);

private:
    friend class Client;
    Lease(std::shared_ptr<detail::Pool> pool, std::shared_ptr<ServerConnection> connection) noexcept
        : pool_(std::move(pool)), connection_(std::move(connection)) {}

    std::shared_ptr<detail::Pool> pool_;
    std::shared_ptr<ServerConnection> connection_;
};

// Counts of the pool at one moment.
struct PoolStats {
    std::size_t lent = 0;       // slots taken
    std::size_t idle = 0;       // connections in the idle pool
    std::size_t waiting = 0;    // Acquire calls waiting for a slot
    std::uint64_t opened = 0;   // server connections opened successfully since Open
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // Builds the pool and starts the client's io threads and its sweep task. No
    // network traffic; never fails. The TLS context trusts OpenSSL's default verify
    // paths as they are now (SSL_CERT_FILE / SSL_CERT_DIR).
    static std::shared_ptr<Client> Open(Settings settings);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Closes the idle connections, fails the waiters, stops and joins the io threads.
    // Must not run on one of the client's own threads.
    ~Client();

    const Settings& Config() const noexcept { return settings_; }
    PoolStats Stats() const;
    boost::asio::io_context::executor_type Executor() noexcept { return io_.get_executor(); }

    // Takes a connection (no deadline of its own beyond the opening's): the ping
    // exchange with settings.readTimeout over the whole answer, Progress packets read
    // and skipped; the connection goes back to idle after Pong and is closed after any
    // failure. Returns the error of the first failed step unchanged.
    awaitable<Result<void>> Ping();

    // Runs work(shared_from_this()) on a fresh strand of the client's io_context and
    // resumes the caller on its own executor with the work's result.
    template <class F>
    auto Run(F work) -> std::invoke_result_t<F&, std::shared_ptr<Client>> {
        std::shared_ptr<Client> self = shared_from_this();
        auto strand = boost::asio::make_strand(io_.get_executor());
        // `self` stays in this frame too, so the client's last reference is never dropped
        // on one of its own threads.
        co_return co_await boost::asio::co_spawn(strand, work(self), boost::asio::use_awaitable);
    }

    // Only inside Run. Waits for a slot (FIFO, at most settings.acquireTimeout from the
    // call, then Errc::acquireTimeout). Then one idle connection, taken from the front
    // of the idle pool together with the slot, is used when it is younger than the
    // lifetime and passes ServerConnection::PassesReuseTest; otherwise it is closed and
    // a new connection opened in its place, as when nothing is idle. The wait for a
    // slot does not cover the opening. A failed opening frees the slot and comes back
    // unchanged.
    awaitable<Result<Lease>> Acquire();

private:
    struct Private {};

public:
    Client(Private, Settings settings);

private:
    Settings settings_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::ssl::context tls_;
    std::shared_ptr<detail::Pool> pool_;
    std::vector<std::thread> threads_;
};

// The ping exchange on one connection: Ping, then Pong after any Progress packets, the
// whole answer within `readTimeout`. A server exception comes back as it is.
awaitable<Result<void>> PingExchange(ServerConnection& connection, std::chrono::steady_clock::duration readTimeout);

}  // namespace clickhouse
