/*
 * Accepts TLS connections and hands each one to a Session. Start() prepares the TLS context, binds
 * the addresses and spawns one accept loop per acceptor, all on a shared strand. Each accepted
 * socket gets a strand of its own, and its session is entered in a map of weak pointers guarded by
 * mutex_, together with the stopped_ flag. Stop() sets that flag, closes the acceptors on their
 * strand and stops the sessions found in the map.
 */
#include "tools/clickhouse-front/front.h"

#include "platform/clickhouse/address.h"
#include "tools/clickhouse-front/log.h"
#include "tools/clickhouse-front/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace front {

namespace asio = boost::asio;
namespace ch = clickhouse;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// After a failed accept (out of descriptors, say) the loop pauses this long.
constexpr auto acceptRetryPause = std::chrono::milliseconds(100);

}  // namespace

Front::Front(Private, asio::io_context& io, Options options)
    : io_(io), options_(std::move(options)), tls_(asio::ssl::context::tls_server), acceptStrand_(asio::make_strand(io)) {}

ch::Result<std::shared_ptr<Front>> Front::Start(asio::io_context& io, Options options) {
    auto front = std::make_shared<Front>(Private{}, io, std::move(options));
    boost::system::error_code ec;
    // This leaves TLS 1.2 and newer.
    front->tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                asio::ssl::context::no_tlsv1_1,
                            ec);
    if (ec) return ch::Error(ec, "TLS options");
    front->tls_.use_certificate_chain_file(front->options_.certFile, ec);
    if (ec) return ch::Error(ec, fmt::format("certificate {}", front->options_.certFile));
    // The certificate is loaded first, so OpenSSL can refuse a key that does not belong to it.
    front->tls_.use_private_key_file(front->options_.keyFile, asio::ssl::context::pem, ec);
    if (ec) return ch::Error(ec, fmt::format("key {}", front->options_.keyFile));
    if (boost::system::error_code listened = front->listen()) return ch::Error(listened, front->options_.listen);
    for (auto& acceptor : front->acceptors_) {
        asio::co_spawn(front->acceptStrand_, front->acceptLoop(*acceptor), asio::detached);
    }
    return front;
}

boost::system::error_code Front::listen() {
    const std::optional<HostPort> where = SplitHostPort(options_.listen);
    if (!where) return asio::error::invalid_argument;
    tcp::resolver resolver(io_);
    boost::system::error_code ec;
    const auto resolved = resolver.resolve(where->host, where->port, tcp::resolver::passive, ec);
    if (ec) return ec;
    // Returned if the resolver yields no entry at all. Otherwise the last failure is returned, and
    // only if no address could be listened on.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : resolved) {
        auto acceptor = std::make_unique<tcp::acceptor>(acceptStrand_);
        boost::system::error_code step;
        acceptor->open(entry.endpoint().protocol(), step);
        // Keeps an IPv6 socket from also claiming the IPv4 port, so a name that resolves to both
        // families can have an acceptor for each. Like reuse_address, it must be set before bind.
        if (!step && entry.endpoint().address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), step);
        if (!step) acceptor->set_option(asio::socket_base::reuse_address(true), step);
        if (!step) acceptor->bind(entry.endpoint(), step);
        if (!step) acceptor->listen(asio::socket_base::max_listen_connections, step);
        if (step) {
            Log(fmt::format("cannot listen on {}: {}", ch::EndpointText(entry.endpoint()), step.message()));
            last = step;
            continue;
        }
        // The bound endpoint is stored, not the requested one, so that port 0 shows up as the port
        // the system chose.
        endpoints_.push_back(acceptor->local_endpoint(step));
        acceptors_.push_back(std::move(acceptor));
        // A free port picked by the system is one address's only.
        if (entry.endpoint().port() == 0) break;
    }
    return acceptors_.empty() ? last : boost::system::error_code{};
}

awaitable<void> Front::acceptLoop(tcp::acceptor& acceptor) {
    // Keeps the Front, and with it the acceptor behind the reference, alive while the loop is
    // suspended.
    std::shared_ptr<Front> self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io_), as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            Log(fmt::format("accept failed: {}", ec.message()));
            asio::steady_timer pause(acceptStrand_, acceptRetryPause);
            co_await pause.async_wait(as_tuple(use_awaitable));
            continue;
        }
        boost::system::error_code peerError;
        // If the peer has already gone, this is a default endpoint and the error is ignored; the
        // session is still created.
        const tcp::endpoint peer = socket.remote_endpoint(peerError);
        socket.set_option(tcp::no_delay(true), peerError);
        const std::uint64_t id = nextId_.fetch_add(1);
        auto stream = Session::ClientStream::Create(options_.packets, std::move(socket), tls_);
        auto session = std::make_shared<Session>(id, std::move(stream), ch::EndpointText(peer), self);
        {
            // The check and the insertion share one lock with Stop(). Either Stop() finds this
            // session in the map, or the loop sees stopped_ and drops it.
            std::lock_guard lock(mutex_);
            if (stopped_) co_return;
            sessions_.emplace(id, session);
        }
        asio::co_spawn(session->Executor(), Session::Run(session), asio::detached);
    }
}

std::size_t Front::Sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void Front::Forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
}

void Front::Stop() {
    std::vector<std::shared_ptr<Session>> live;
    {
        // Sessions are only collected under the lock and stopped after it is released. mutex_ is
        // not recursive, so a Forget() reached from Session::Stop() would otherwise deadlock.
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (auto& [id, weak] : sessions_) {
            if (auto session = weak.lock()) live.push_back(std::move(session));
        }
    }
    // The accept loops use the acceptors on this strand, so closing them here cannot race with an
    // accept. The captured pointer keeps the Front alive until the handler has run.
    asio::post(acceptStrand_, [self = shared_from_this()] {
        for (auto& acceptor : self->acceptors_) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
    });
    for (auto& session : live) session->Stop();
}

}  // namespace front
