#include "platform/clickhouse/client.h"

#include "platform/clickhouse/protocol.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace clickhouse {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace detail {

// The pool's shared state: the slots with their FIFO of waiters, the idle list and the
// count of openings. Every coroutine reaches it from its own strand, so one mutex
// guards it; no I/O happens under the mutex.
class Pool {
public:
    explicit Pool(const Settings& settings)
        : maxOpen_(std::max<std::size_t>(settings.maxOpen, 1)),
          maxIdle_(settings.maxIdle),
          lifetime_(settings.connectionLifetime) {}

    // Waits for a slot until `deadline`. A waiter's timer is cancelled (on its own
    // strand) when a slot is handed to it; whether it holds the slot is decided under
    // the mutex, so a hand-over and a time-out that meet resolve one way only.
    awaitable<Result<void>> TakeSlot(Clock::time_point deadline) {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (shutdown_) co_return Error(asio::error::operation_aborted, "client closed");
            if (waiters_.empty() && lent_ < maxOpen_) {
                ++lent_;
                co_return Result<void>{};
            }
            waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
            waiter->timer.expires_at(deadline);
            waiters_.push_back(waiter);
        }
        co_await waiter->timer.async_wait(as_tuple(use_awaitable));
        std::lock_guard lock(mutex_);
        if (waiter->granted) co_return Result<void>{};
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
        co_return Error(Errc::acquireTimeout);
    }

    // Gives the slot to the longest waiter, or frees it.
    void FreeSlot() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                --lent_;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
            next->granted = true;
        }
        asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
    }

    std::shared_ptr<ServerConnection> TakeIdle() {
        std::lock_guard lock(mutex_);
        if (idle_.empty()) return nullptr;
        std::shared_ptr<ServerConnection> connection = std::move(idle_.front());
        idle_.pop_front();
        return connection;
    }

    bool Young(const ServerConnection& connection, Clock::time_point now) const {
        return now - connection.OpenedAt() < lifetime_;
    }

    // After the slot is freed: to the end of the idle pool, or closed.
    void GiveBack(std::shared_ptr<ServerConnection> connection, bool sound) {
        if (sound && !connection->IsClosed() && Young(*connection, Clock::now())) {
            std::lock_guard lock(mutex_);
            if (!shutdown_ && idle_.size() < maxIdle_) {
                idle_.push_back(std::move(connection));
                return;
            }
        }
        connection->Close();
    }

    void Release(std::shared_ptr<ServerConnection> connection, bool sound) {
        connection->ClearDeadline();
        FreeSlot();
        GiveBack(std::move(connection), sound);
    }

    // Closes idle connections past their lifetime from the front; the first young one
    // goes back to the end (or is closed when the pool filled meanwhile) and ends the
    // sweep.
    void Sweep() {
        for (;;) {
            std::shared_ptr<ServerConnection> connection = TakeIdle();
            if (!connection) return;
            if (!Young(*connection, Clock::now())) {
                connection->Close();
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                if (!shutdown_ && idle_.size() < maxIdle_) {
                    idle_.push_back(std::move(connection));
                    return;
                }
            }
            connection->Close();
            return;
        }
    }

    void CountOpened() {
        std::lock_guard lock(mutex_);
        ++opened_;
    }

    void Shutdown() {
        std::deque<std::shared_ptr<ServerConnection>> idle;
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
            idle.swap(idle_);
        }
        for (const auto& connection : idle) connection->Close();
    }

    PoolStats Stats() const {
        std::lock_guard lock(mutex_);
        return PoolStats{lent_, idle_.size(), waiters_.size(), opened_};
    }

private:
    struct Waiter {
        explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
        asio::steady_timer timer;
        bool granted = false;  // under the pool's mutex
    };

    const std::size_t maxOpen_;
    const std::size_t maxIdle_;
    const Clock::duration lifetime_;

    mutable std::mutex mutex_;
    std::size_t lent_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::deque<std::shared_ptr<ServerConnection>> idle_;
    std::uint64_t opened_ = 0;
    bool shutdown_ = false;
};

}  // namespace detail

namespace {

// The hourly sweep, on a strand of its own. It holds the pool weakly and ends with the
// client's io_context.
awaitable<void> sweepLoop(std::weak_ptr<detail::Pool> weak, Clock::duration interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Clock::time_point next = Clock::now() + interval;
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        if (ec) co_return;
        std::shared_ptr<detail::Pool> pool = weak.lock();
        if (!pool) co_return;
        pool->Sweep();
        next += interval;
    }
}

struct PingAnswer {
    bool pong = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        Release(false);
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

Lease::~Lease() { Release(false); }

void Lease::Release(bool sound) {
    if (!connection_) return;
    std::shared_ptr<detail::Pool> pool = std::move(pool_);
    std::shared_ptr<ServerConnection> connection = std::move(connection_);
    pool_.reset();
    connection_.reset();
    pool->Release(std::move(connection), sound);
}

// ---------------------------------------------------------------------------------------

Client::Client(Private, Settings settings)
    : settings_(std::move(settings)),
      work_(io_.get_executor()),
      tls_(asio::ssl::context::tls_client),
      pool_(std::make_shared<detail::Pool>(settings_)) {
    // A context without trusted authorities makes every handshake fail verification,
    // which is the safe outcome; there is nothing else to do about it here.
    boost::system::error_code ignored;
    tls_.set_default_verify_paths(ignored);
    tls_.set_verify_mode(asio::ssl::verify_peer, ignored);
}

std::shared_ptr<Client> Client::Open(Settings settings) {
    const std::size_t threads = std::max<std::size_t>(settings.ioThreads, 1);
    auto client = std::make_shared<Client>(Private{}, std::move(settings));
    asio::co_spawn(asio::make_strand(client->io_.get_executor()),
                   sweepLoop(client->pool_, client->settings_.sweepInterval), asio::detached);
    client->threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        client->threads_.emplace_back([io = &client->io_] { io->run(); });
    }
    return client;
}

Client::~Client() {
    pool_->Shutdown();
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

PoolStats Client::Stats() const { return pool_->Stats(); }

awaitable<Result<Lease>> Client::Acquire() {
    const Clock::time_point start = Clock::now();
    if (Result<void> slot = co_await pool_->TakeSlot(start + settings_.acquireTimeout); !slot) {
        co_return slot.error();
    }
    if (std::shared_ptr<ServerConnection> idle = pool_->TakeIdle()) {
        if (pool_->Young(*idle, Clock::now()) && idle->PassesReuseTest()) {
            co_return Lease(pool_, std::move(idle));
        }
        idle->Close();
    }
    Result<std::shared_ptr<ServerConnection>> opened =
        co_await ServerConnection::Open(io_.get_executor(), tls_, settings_);
    if (!opened) {
        pool_->FreeSlot();
        co_return opened.error();
    }
    pool_->CountOpened();
    co_return Lease(pool_, std::move(*opened));
}

awaitable<Result<void>> Client::Ping() {
    return Run([](std::shared_ptr<Client> self) -> awaitable<Result<void>> {
        Result<Lease> lease = co_await self->Acquire();
        if (!lease) co_return lease.error();
        Result<void> answered = co_await PingExchange(lease->Connection(), self->settings_.readTimeout);
        lease->Release(answered.has_value());
        co_return answered;
    });
}

awaitable<Result<void>> PingExchange(ServerConnection& connection, Clock::duration readTimeout) {
    connection.SetDeadline(Clock::now() + readTimeout, Errc::readTimeout);
    static constexpr char ping[] = {static_cast<char>(client_packet::ping)};
    if (Result<void> written = co_await connection.Write(std::string_view(ping, sizeof ping)); !written) {
        co_return written.error();
    }
    const std::uint64_t revision = connection.Revision();
    for (;;) {
        Result<PingAnswer> answer = co_await connection.ReadPacket([revision](WireReader& reader) -> Result<PingAnswer> {
            std::uint64_t code = 0;
            if (!reader.VarUInt(code)) return Error(Errc::malformedPacket);
            switch (code) {
                case server_packet::pong:
                    return PingAnswer{true};
                case server_packet::progress: {
                    Progress progress;
                    if (!ReadProgress(reader, revision, progress)) return Error(Errc::malformedPacket);
                    return PingAnswer{false};
                }
                case server_packet::exception: {
                    ServerException exception;
                    if (!ReadServerException(reader, exception)) return Error(Errc::malformedPacket);
                    return Error(std::move(exception));
                }
                default:
                    return Error(Errc::unexpectedPacket, fmt::format("packet {} in answer to the ping", code));
            }
        });
        if (!answer) {
            connection.ClearDeadline();
            co_return answer.error();
        }
        if (answer->pong) break;
    }
    connection.ClearDeadline();
    co_return Result<void>{};
}

}  // namespace clickhouse
