#pragma once

// The front's own connection to the real server: plain TCP to its native port, one per
// client connection, logged in with the client's credentials. Exceptions of the real
// server are kept as the bytes they arrived in, so that the client receives them
// unchanged.

#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/error.h"
#include "platform/clickhouse/packets.h"
#include "platform/clickhouse/server/packet_stream.h"
#include "platform/clickhouse/server/server_packets.h"
#include "tools/clickhouse-front/options.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

namespace front {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// What the real server said in place of an answer: the whole Exception packet as it
// came (code included), and what it holds.
struct Refusal {
    std::string packet;
    clickhouse::ServerException exception;
};

// The real server's answer to a statement or to the end of its data.
struct Reply {
    enum class Kind { header, endOfStream, refusal } kind = Kind::endOfStream;
    std::vector<clickhouse::columns::Column> header;  // Kind::header
    Refusal refusal;                                  // Kind::refusal
};

class Upstream;

// Either an open connection or the real server's refusal of the login.
struct Opened {
    std::unique_ptr<Upstream> connection;
    Refusal refusal;
};

class Upstream {
public:
    using Stream = clickhouse::PacketStream<boost::asio::ip::tcp::socket>;

    // Connects to options.upstream (within dialTimeout) and says hello with the
    // client's database, user and password (answer within upstreamTimeout), then the
    // addendum when the real server's revision has one. `executor` must be the strand
    // the calling coroutine runs on. A local failure (resolve, connect, I/O, a hello
    // that cannot be read) is an error; a refused login is an Opened without
    // connection.
    static awaitable<clickhouse::Result<Opened>> Open(boost::asio::any_io_executor executor, const Options& options,
                                                      const clickhouse::ClientHello& hello);

    Upstream(std::shared_ptr<Stream> stream, clickhouse::ServerInfo server, std::uint64_t revision,
             std::string localAddress, const Options& options);

    const clickhouse::ServerInfo& Server() const noexcept { return server_; }
    // min(what the front speaks to servers, the real server's revision)
    std::uint64_t Revision() const noexcept { return revision_; }

    // Sends the statement and the empty block that ends its external tables, then reads
    // up to the header, a refusal, or the end of stream.
    awaitable<clickhouse::Result<Reply>> Query(std::string_view text);

    // Writes bytes that are whole packets (Data blocks).
    awaitable<clickhouse::Result<void>> Write(std::string_view packets);

    // Sends the empty block that ends the data, then reads up to the end of stream or
    // a refusal.
    awaitable<clickhouse::Result<Reply>> Finish();

    void Close() noexcept { stream_->Close(); }

private:
    awaitable<clickhouse::Result<Reply>> readReply(bool wantHeader);

    std::shared_ptr<Stream> stream_;
    clickhouse::ServerInfo server_;
    std::uint64_t revision_;
    std::string localAddress_;
    const Options& options_;
};

}  // namespace front
