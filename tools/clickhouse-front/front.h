#pragma once

// The front's listener: TLS on the configured addresses, one Session per accepted
// connection, each on a strand of its own.

#include "platform/clickhouse/error.h"
#include "platform/clickhouse/protocol.h"
#include "tools/clickhouse-front/options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace front {

// The revision the front speaks to its clients: the one the project's own client
// declares, that of the current servers it stands in for.
inline constexpr std::uint64_t frontRevision = clickhouse::clientRevision;

class Session;

class Front : public std::enable_shared_from_this<Front> {
    struct Private {};

public:
    // Loads the certificate and key, binds and listens, and starts accepting on `io`
    // (which the caller runs). Nothing is accepted when this fails.
    static clickhouse::Result<std::shared_ptr<Front>> Start(boost::asio::io_context& io, Options options);

    Front(Private, boost::asio::io_context& io, Options options);

    const Options& Config() const noexcept { return options_; }
    // The addresses it listens on, with the ports actually bound.
    std::vector<boost::asio::ip::tcp::endpoint> Endpoints() const { return endpoints_; }
    // Sessions running now.
    std::size_t Sessions() const;

    // From any thread: stops accepting and ends every session; once they are gone the
    // io_context runs out of work.
    void Stop();

    // Called by a session as it ends.
    void Forget(std::uint64_t id);

private:
    boost::system::error_code listen();
    boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor);

    boost::asio::io_context& io_;
    Options options_;
    boost::asio::ssl::context tls_;
    boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
    std::atomic<std::uint64_t> nextId_{1};

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions_;
    bool stopped_ = false;
};

}  // namespace front
