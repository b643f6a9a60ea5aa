/*
 * Listens on a TCP address and spreads accepted connections over several single-threaded
 * io_contexts. Listen opens the acceptor, and Serve then runs the accept loop on the calling
 * thread and the remaining contexts on a pool, blocking until the loop ends. The loop accepts each
 * socket directly onto the context whose turn it is and spawns its connection coroutine there.
 * Stop sets a flag and closes the acceptor from the acceptor's own context; the loop then ends,
 * stops every context, and Serve returns the reason.
 */
#include "platform/http/server.h"

#include "platform/http/connection.h"
#include "platform/http/errors.h"
#include "platform/http/mux.h"
#include "platform/log/duration.h"
#include "platform/log/logger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Makes awaited operations hand back their error code as a value instead of throwing, so the
// accept loop can inspect it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Failures of accept that leave the listening socket sound: no descriptor or memory for
// now, or a connection that died before it was taken.
bool isTemporary(const error_code& ec) {
    // The errno names below have meaning only in the system category; another category may use the
    // same numbers for something else.
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case ECONNRESET:
        case EINTR:
        case ETIMEDOUT:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Where both names have one value, a second label would be a duplicate case and would not
        // compile.
        case EWOULDBLOCK:
#endif
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
            return true;
        default:
            return false;
    }
}

// The socket options every accepted connection gets; a failure to set one is not worth
// refusing the connection for.
void configure(tcp::socket& socket, const ServerSettings& settings) {
    error_code ec;
    // Turns off the delay that gathers small writes, so a short reply leaves at once.
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = socket.native_handle();
    // The kernel wants plain ints and reads the idle time and the interval as seconds; count()
    // converts nothing.
    const int idle = static_cast<int>(settings.keepAliveIdle.count());
    const int interval = static_cast<int>(settings.keepAliveInterval.count());
    const int probes = settings.keepAliveProbes;
#if defined(TCP_KEEPIDLE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#if defined(TCP_KEEPINTVL)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
#if defined(TCP_KEEPCNT)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
}

std::string addressText(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    // A dual-stack socket sees IPv4 senders as mapped IPv6 addresses.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    text += ':';
    text += std::to_string(endpoint.port());
    return text;
}

struct listenAddress {
    std::string host;  // empty: every local address
    std::uint16_t port = 0;
};

bool parseAddress(std::string_view address, listenAddress& out) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080". For ":8080" the host is empty.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    auto host = address.substr(0, colon);
    const auto port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned value = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text: "80x" stops early and is refused, as are an empty
    // port, a sign and 65536. Port 0 passes and lets the system choose one. The output is written
    // only after these checks.
    if (port.empty() || r.ec != std::errc{} || r.ptr != port.data() + port.size() || value > 65535) {
        return false;
    }
    out.host.assign(host);
    out.port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

// Each thread runs an io_context of its own, and each accepted connection lives on one
// of them, dealt out in turn. A connection's coroutine, its socket and whatever its
// handler posts to the connection's executor then all run on one thread: the events of
// a request are not handed from thread to thread (each hand-over wakes a sleeping
// thread), and a one-thread context serialises the connection without a strand.
struct Server::impl {
    // Members are initialised in the order of their declaration, not of this list: threads reads
    // settings, contexts needs threads, and the acceptor needs the first context. The thread count
    // falls back to 1 because hardware_concurrency may return 0.
    impl(Handler h, ServerSettings s)
        : settings(std::move(s)),
          handler(std::move(h)),
          threads(settings.threads != 0 ? settings.threads
                                        : std::max(1u, std::thread::hardware_concurrency())),
          contexts(makeContexts(threads)),
          acceptor(*contexts.front()) {}

    static std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned count) {
        std::vector<std::unique_ptr<asio::io_context>> out;
        out.reserve(count);
        // The 1 is a hint that a single thread runs the context. Posting from other threads still
        // works, which Stop and the accept loop rely on.
        for (unsigned i = 0; i < count; ++i) out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }

    asio::io_context& first() { return *contexts.front(); }
    void stopAll() {
        // stop does not wait for anything: run returns soon after, and coroutines still suspended
        // stay in their context until it is destroyed.
        for (auto& context : contexts) context->stop();
    }

    error_code listen(std::string_view address);
    asio::awaitable<error_code> acceptLoop();

    // Declared before the contexts: connection coroutines refer to them until the
    // contexts that hold the coroutines are gone.
    const ServerSettings settings;
    const Handler handler;
    const unsigned threads;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    // Declared after the contexts so that it is destroyed before the one it is bound to.
    tcp::acceptor acceptor;
    // Atomic because Stop may set it from a different thread than the one that runs the accept
    // loop.
    std::atomic<bool> stopped{false};
};

error_code Server::impl::listen(std::string_view address) {
    listenAddress where;
    if (!parseAddress(address, where)) return make_error_code(Error::badAddress);
    error_code ec;
    tcp::endpoint endpoint;
    if (where.host.empty()) {
        // One dual-stack socket for IPv4 and IPv6; IPv4 alone where IPv6 is missing.
        acceptor.open(tcp::v6(), ec);
        if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) {
            endpoint = tcp::endpoint(tcp::v6(), where.port);
        } else {
            error_code ignored;
            // The IPv6 socket may have opened and failed only at the option. It must be closed
            // first, since opening an acceptor that is already open is an error.
            acceptor.close(ignored);
            ec = {};
            acceptor.open(tcp::v4(), ec);
            endpoint = tcp::endpoint(tcp::v4(), where.port);
        }
        if (ec) return ec;
    } else {
        // A literal address is tried first. Only when that fails is the host looked up as a name,
        // with a call that blocks the caller, and just the first result is used.
        const auto ip = asio::ip::make_address(where.host, ec);
        if (ec) {
            tcp::resolver resolver(first());
            const auto results = resolver.resolve(where.host, std::to_string(where.port),
                                                  tcp::resolver::passive, ec);
            if (ec) return ec;
            if (results.empty()) return make_error_code(asio::error::host_not_found);
            endpoint = results.begin()->endpoint();
        } else {
            endpoint = tcp::endpoint(ip, where.port);
        }
        acceptor.open(endpoint.protocol(), ec);
        if (ec) return ec;
    }
    // Has to precede bind to have an effect. It lets a restarted server take the port again while
    // old connections still linger in the system.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        // A failed Listen leaves no half-prepared socket behind, so a later Serve reports
        // notListening instead of accepting on it.
        acceptor.close(ignored);
    }
    return ec;
}

asio::awaitable<error_code> Server::impl::acceptLoop() {
    const Responder responder{handler ? &handler : nullptr, &DefaultServeMux()};
    asio::steady_timer timer(first());
    std::chrono::milliseconds delay{0};
    std::size_t next = 0;
    for (;;) {
        asio::io_context& home = *contexts[next];
        // The executor passed here makes the new socket belong to its home context from the start,
        // although the accept itself runs on the first one.
        auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(home.get_executor()), kAwait);
        if (ec) {
            // Checked before the error itself: closing the acceptor makes the pending accept fail
            // as aborted, and that should be reported as serverClosed.
            if (stopped.load()) co_return make_error_code(Error::serverClosed);
            if (!isTemporary(ec)) co_return ec;
            // The wait doubles with each failure in a row up to the limit: with a first delay of 5
            // ms and a limit of 12 ms it goes 5, 10, 12, 12. The next success resets it.
            delay = delay.count() == 0 ? settings.acceptRetryFirst
                                       : std::min(delay * 2, settings.acceptRetryMax);
            logx::Printf("http: Accept error: {}; retrying in {}", ec.message(),
                         logx::DurationText(delay));
            timer.expires_after(delay);
            // Stop does not cut this wait short. The accept after it fails on the closed socket,
            // and the flag is seen then.
            co_await timer.async_wait(kAwait);
            continue;
        }
        delay = std::chrono::milliseconds{0};
        // With three contexts the turns go 0, 1, 2, 0. A failed accept does not use up a turn.
        next = (next + 1) % contexts.size();
        error_code peerEc;
        const auto peer = socket.remote_endpoint(peerEc);
        if (peerEc) continue;  // gone already
        configure(socket, settings);
        // Taken before the call below because the order in which arguments are evaluated is not
        // fixed, and the socket could already have been moved from.
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       ServeConnection(std::move(socket), responder, settings, addressText(peer)),
                       asio::detached);
    }
}

Server::Server(Handler handler, ServerSettings settings)
    : impl_(std::make_unique<impl>(std::move(handler), std::move(settings))) {}

Server::~Server() = default;

error_code Server::Listen(std::string_view address) { return impl_->listen(address); }

// Returns 0 when there is no listening socket. After listening on port 0 this tells which port the
// system chose.
std::uint16_t Server::Port() const {
    error_code ec;
    const auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

error_code Server::Serve() {
    impl& s = *impl_;
    if (!s.acceptor.is_open()) {
        return s.stopped.load() ? make_error_code(Error::serverClosed)
                                : make_error_code(Error::notListening);
    }
    error_code reason;
    // The contexts other than the acceptor's may have nothing to do for a while.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    busy.reserve(s.contexts.size());
    // Without a guard, run would return at once on a context that has no connection yet. Stopping
    // a context ends run despite its guard.
    for (auto& context : s.contexts) busy.push_back(asio::make_work_guard(*context));
    // Capturing locals by reference works because Serve stays in this frame until the loop has
    // finished. The loop runs on the calling thread, so reason needs no lock.
    asio::co_spawn(
        s.first(),
        [&]() -> asio::awaitable<void> {
            reason = co_await s.acceptLoop();
            s.stopAll();
        },
        asio::detached);
    if (s.stopped.load()) {
        // Stop came before the loop could see the acceptor open.
        asio::post(s.first(), [&s] {
            error_code ignored;
            s.acceptor.close(ignored);
        });
    }
    std::vector<std::thread> pool;
    pool.reserve(s.contexts.size() - 1);
    // Starts at 1 because the calling thread runs context 0 itself.
    for (std::size_t i = 1; i < s.contexts.size(); ++i) {
        pool.emplace_back([context = s.contexts[i].get()] { context->run(); });
    }
    s.first().run();
    // The loop has stopped all contexts by now, so each thread ends once the handler it is in
    // returns. After the joins no connection code runs any more.
    for (auto& t : pool) t.join();
    return reason;
}

// Returns without waiting; Serve's return marks the end. Open connections are not drained, since
// the contexts they live on are stopped.
void Server::Stop() {
    impl& s = *impl_;
    // Set before the close is posted, so the loop finds the flag when its accept fails. The close
    // is posted because the acceptor must not be used from two threads at once.
    s.stopped.store(true);
    asio::post(s.first(), [&s] {
        error_code ignored;
        s.acceptor.close(ignored);
    });
}

error_code ListenAndServe(std::string_view address, Handler handler) {
    // The server lives in this call alone, so the caller has no object to call Stop on; this
    // returns when listening or accepting fails for good.
    Server server(std::move(handler));
    if (auto ec = server.Listen(address)) return ec;
    return server.Serve();
}

}  // namespace http
