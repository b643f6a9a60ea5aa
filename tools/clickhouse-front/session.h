#pragma once

// One client connection of the front, on a strand of its own: TLS, the client's hello
// passed on to the real server as a login of its own, then ping and INSERT served as a
// current server serves them, everything else refused with an Exception packet.

#include "platform/clickhouse/error.h"
#include "platform/clickhouse/server/packet_stream.h"
#include "platform/clickhouse/server/query.h"
#include "platform/clickhouse/server/server_packets.h"
#include "tools/clickhouse-front/options.h"
#include "tools/clickhouse-front/statement.h"
#include "tools/clickhouse-front/upstream.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace front {

class Front;

class Session : public std::enable_shared_from_this<Session> {
public:
    using ClientStream = clickhouse::PacketStream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

    // `client` is the accepted connection before its TLS handshake; its executor is the
    // session's strand. `owner` outlives the session through this reference.
    Session(std::uint64_t id, std::shared_ptr<ClientStream> client, std::string peer, std::shared_ptr<Front> owner);

    // The whole life of the connection, which holds the session; ends with both
    // transports closed and one log line that says why.
    static awaitable<void> Run(std::shared_ptr<Session> self);

    // From any thread: ends the session soon (its transports are closed on its strand).
    void Stop();

    std::uint64_t Id() const noexcept { return id_; }
    // The session's strand.
    boost::asio::any_io_executor Executor() { return client_->Transport().get_executor(); }

private:
    awaitable<void> run();
    awaitable<bool> greet();
    awaitable<void> serve();
    awaitable<bool> handleQuery(const clickhouse::ClientQuery& query);
    awaitable<bool> insert(const InsertStatement& statement);
    awaitable<bool> sendToClient(const std::string& bytes);
    // Sends an Exception of the front's own; the session goes on only when `keep` and
    // the write succeeded. Logs the refusal.
    awaitable<bool> refuse(std::int32_t code, std::string message, bool keep);
    // Passes the real server's exception on unchanged; the session goes on.
    awaitable<bool> relay(const Refusal& refusal, std::string_view during);
    // A failure of the connection to the real server: the client is told and the
    // session ends.
    awaitable<bool> upstreamFailed(const clickhouse::Error& error, std::string_view during);
    // A client packet that could not be read: an Exception when the transport still
    // works, then the end either way.
    awaitable<bool> clientFailed(const clickhouse::Error& error, std::string_view during);
    void end(std::string reason);

    const std::uint64_t id_;
    std::shared_ptr<ClientStream> client_;
    const std::string peer_;
    std::shared_ptr<Front> owner_;
    const Options& options_;
    std::unique_ptr<Upstream> upstream_;
    clickhouse::ClientHello hello_;
    std::uint64_t revision_ = 0;  // min(the front's revision, the client's)
    std::uint64_t queries_ = 0;
    std::uint64_t rows_ = 0;
    std::string ending_;
};

}  // namespace front
