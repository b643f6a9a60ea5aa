#include "platform/clickhouse/client.h"

#include "platform/clickhouse/protocol.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace clickhouse {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace detail {

// The pool's shared state: the slots with their FIFO of waiters, the idle list and the
// count of openings. Every coroutine reaches it from its own strand, so one mutex
// guards it; no I/O happens under the mutex.
//
// A slot handed to a waiter comes with the front of the idle list, taken under the same
// lock, and a release puts its connection on the idle list before it hands its slot
// over. So a waiter always finds what an earlier release left idle, even when it runs
// only after a burst of releases: without that, the burst would fill the idle list, close
// the rest for lack of room, and every late waiter would open a connection of its own.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    explicit Pool(const Settings& settings)
        : maxOpen_(std::max<std::size_t>(settings.maxOpen, 1)),
          maxIdle_(settings.maxIdle),
          lifetime_(settings.connectionLifetime) {}

    // What a slot comes with: the idle connection to try first, if there was one.
    struct Slot {
        std::shared_ptr<ServerConnection> idle;
    };

    // Waits for a slot until `deadline`. A waiter is resumed exactly once, by whichever
    // comes first under the mutex: a hand-over (posted straight to the waiter's
    // executor, one step) or its timer, which runs on that same executor.
    awaitable<Result<Slot>> TakeSlot(Clock::time_point deadline) {
        {
            std::lock_guard lock(mutex_);
            if (shutdown_) co_return Error(asio::error::operation_aborted, "client closed");
            if (waiters_.empty() && lent_ < maxOpen_) {
                ++lent_;
                co_return Slot{takeIdleLocked()};
            }
        }
        auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        co_await asio::async_initiate<const decltype(use_awaitable)&, void()>(
            [this, &waiter, deadline](auto handler) { enqueue(waiter, deadline, std::move(handler)); },
            use_awaitable);
        // On the waiter's executor again, where its timer may be touched.
        waiter->timer.cancel();
        std::lock_guard lock(mutex_);
        if (waiter->granted) co_return Slot{std::move(waiter->idle)};
        if (waiter->closed) co_return Error(asio::error::operation_aborted, "client closed");
        co_return Error(Errc::acquireTimeout);
    }

    // Gives the slot to the longest waiter, or frees it.
    void FreeSlot() {
        std::unique_lock lock(mutex_);
        Resumption wake = passSlotLocked();
        lock.unlock();
        resume(std::move(wake));
    }

    bool Young(const ServerConnection& connection, Clock::time_point now) const {
        return now - connection.OpenedAt() < lifetime_;
    }

    // The connection goes to the end of the idle list when it is sound, open, young and
    // there is room, and is closed otherwise; then the slot is freed or handed over.
    // A waiter takes the front of the list at once, which makes room for one more.
    void Release(std::shared_ptr<ServerConnection> connection, bool sound) {
        connection->ClearDeadline();
        const bool keep = sound && !connection->IsClosed() && Young(*connection, Clock::now());
        std::unique_lock lock(mutex_);
        const bool room = idle_.size() < maxIdle_ || (maxIdle_ != 0 && !waiters_.empty());
        if (keep && !shutdown_ && room) idle_.push_back(std::move(connection));
        Resumption wake = passSlotLocked();
        lock.unlock();
        if (connection) connection->Close();
        resume(std::move(wake));
    }

    // Closes idle connections past their lifetime from the front; the first young one
    // goes back to the end (or is closed when the pool filled meanwhile) and ends the
    // sweep.
    void Sweep() {
        for (;;) {
            std::shared_ptr<ServerConnection> connection;
            {
                std::lock_guard lock(mutex_);
                connection = takeIdleLocked();
            }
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
        std::vector<Resumption> wakes;
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
            idle.swap(idle_);
            for (const auto& waiter : waiters_) {
                waiter->closed = true;
                wakes.push_back(Resumption{waiter->executor, std::move(waiter->wake)});
            }
            waiters_.clear();
        }
        for (const auto& connection : idle) connection->Close();
        for (auto& wake : wakes) resume(std::move(wake));
    }

    PoolStats Stats() const {
        std::lock_guard lock(mutex_);
        return PoolStats{lent_, idle_.size(), waiters_.size(), opened_};
    }

private:
    struct Waiter {
        explicit Waiter(asio::any_io_executor on) : executor(std::move(on)), timer(executor) {}
        // The coroutine's executor; the timer is touched only there.
        const asio::any_io_executor executor;
        asio::steady_timer timer;
        // The rest under the pool's mutex. `wake` resumes the waiter's coroutine; it is
        // taken out by whoever removes the waiter from the queue.
        asio::any_completion_handler<void()> wake;
        bool granted = false;
        bool closed = false;
        std::shared_ptr<ServerConnection> idle;
    };

    // Runs on the waiter's executor, inside the co_await of TakeSlot.
    template <class Handler>
    void enqueue(const std::shared_ptr<Waiter>& waiter, Clock::time_point deadline, Handler handler) {
        bool queued = false;
        {
            std::lock_guard lock(mutex_);
            // A slot may have come free since TakeSlot looked; the queue decides as ever.
            if (shutdown_) {
                waiter->closed = true;
            } else if (waiters_.empty() && lent_ < maxOpen_) {
                ++lent_;
                waiter->granted = true;
                waiter->idle = takeIdleLocked();
            } else {
                asio::any_completion_handler<void()>(std::move(handler)).swap(waiter->wake);
                waiters_.push_back(waiter);
                queued = true;
            }
        }
        if (!queued) {
            resume(Resumption{waiter->executor, std::move(handler)});
            return;
        }
        // Whoever takes the waiter out of the queue posts its resumption to this
        // executor, which is running this function now: nothing resumes before the
        // timer is armed.
        waiter->timer.expires_at(deadline);
        waiter->timer.async_wait([weak = weak_from_this(), waiter](const boost::system::error_code& ec) {
            if (ec) return;
            std::shared_ptr<Pool> pool = weak.lock();
            if (!pool) return;
            asio::any_completion_handler<void()> wake;
            {
                std::lock_guard lock(pool->mutex_);
                auto& queue = pool->waiters_;
                const auto it = std::find(queue.begin(), queue.end(), waiter);
                if (it == queue.end()) return;  // handed a slot meanwhile
                queue.erase(it);
                wake.swap(waiter->wake);
            }
            // Already on the waiter's executor.
            std::move(wake)();
        });
    }

    // What resumes a waiter that has left the queue, and where. Handlers are moved by
    // construction or swap only: Boost 1.81's move assignment of any_completion_handler
    // wraps the source instead of taking it over (and faults on an empty one).
    struct Resumption {
        asio::any_io_executor executor;
        asio::any_completion_handler<void()> wake;
    };

    static void resume(Resumption resumption) {
        if (!resumption.wake) return;
        asio::post(resumption.executor, [wake = std::move(resumption.wake)]() mutable { std::move(wake)(); });
    }

    std::shared_ptr<ServerConnection> takeIdleLocked() {
        if (idle_.empty()) return nullptr;
        std::shared_ptr<ServerConnection> connection = std::move(idle_.front());
        idle_.pop_front();
        return connection;
    }

    // Hands the slot, with the front of the idle list, to the longest waiter and returns
    // what resumes it; frees the slot when nobody waits.
    Resumption passSlotLocked() {
        if (waiters_.empty()) {
            --lent_;
            return {};
        }
        std::shared_ptr<Waiter> next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
        next->idle = takeIdleLocked();
        return Resumption{next->executor, std::move(next->wake)};
    }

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
    Result<detail::Pool::Slot> slot = co_await pool_->TakeSlot(start + settings_.acquireTimeout);
    if (!slot) co_return slot.error();
    if (std::shared_ptr<ServerConnection> idle = std::move(slot->idle)) {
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
