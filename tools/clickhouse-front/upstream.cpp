/*
 * Logs in to the real server and carries statements over that connection, reducing its stream of
 * packets to one reply per request. Opening resolves, connects, exchanges hellos and settles the
 * revision by which later packets are read and written. From then on a statement goes out, its
 * header comes back, the caller writes Data blocks, and finishing reads the closing answer. The
 * decoders run inside the stream's packet reads. A refusal is a value to them and not an error, so
 * after login the stream is closed here only when a reply cannot be read.
 */
#include "tools/clickhouse-front/upstream.h"

#include "platform/clickhouse/address.h"
#include "platform/clickhouse/insert_packets.h"
#include "platform/clickhouse/protocol.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace front {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
namespace ch = clickhouse;

namespace {

// The addendum's quota key: always empty.
constexpr std::string_view emptyQuotaKey{"\0", 1};

// An Exception packet's body, kept whole with its code in front.
ch::Result<Refusal> readRefusal(ch::WireReader& reader) {
    // The caller has already consumed the packet code to choose this branch, so it is written
    // again before the raw body; without it the client would receive a body with no packet type.
    Refusal refusal;
    std::string_view raw;
    if (!ch::ReadServerExceptionBytes(reader, refusal.exception, raw)) return ch::Error(ch::Errc::malformedPacket);
    ch::WireWriter writer(refusal.packet);
    writer.VarUInt(ch::server_packet::exception);
    writer.Bytes(raw);
    return refusal;
}

// With `refused` false, `info` is filled; with it true, `refusal` is. A refused login is thus kept
// apart from a failed read.
struct HelloAnswer {
    bool refused = false;
    ch::ServerInfo info;
    Refusal refusal;
};

ch::Result<HelloAnswer> decodeHelloAnswer(ch::WireReader& reader) {
    std::uint64_t code = 0;
    if (!reader.VarUInt(code)) return ch::Error(ch::Errc::malformedPacket);
    HelloAnswer answer;
    switch (code) {
        case ch::server_packet::hello:
            if (!ch::ReadServerHello(reader, answer.info)) return ch::Error(ch::Errc::malformedPacket);
            return answer;
        case ch::server_packet::exception: {
            ch::Result<Refusal> refusal = readRefusal(reader);
            if (!refusal) return refusal.error();
            answer.refused = true;
            answer.refusal = std::move(*refusal);
            return answer;
        }
        default:
            return ch::Error(ch::Errc::unexpectedPacket, fmt::format("packet {} in answer to the hello", code));
    }
}

// One packet of the real server's answer to a statement; `dropped` for those the
// front has no use for.
struct Packet {
    // True makes readReply go on to the next packet; false hands `reply` to the caller.
    bool dropped = false;
    Reply reply;
};

// A name string stands before the block. Both must be consumed, or the next read would start in
// the middle of this packet.
ch::Result<Packet> skipNamedBlock(ch::WireReader& reader, std::uint64_t revision, const Options& options) {
    if (!reader.SkipString()) return ch::Error(ch::Errc::malformedPacket);
    if (ch::Result<void> r = ch::columns::SkipBlock(reader, revision, options.headers); !r) return r.error();
    return Packet{true, {}};
}

// `wantHeader` is true after a statement, when the first Data packet is the header and ends the
// wait, and false after the end of the data, when Data packets are skipped.
ch::Result<Packet> decodeReply(ch::WireReader& reader, std::uint64_t revision, bool wantHeader,
                               const Options& options) {
    std::uint64_t code = 0;
    if (!reader.VarUInt(code)) return ch::Error(ch::Errc::malformedPacket);
    switch (code) {
        case ch::server_packet::data: {
            if (!wantHeader) return skipNamedBlock(reader, revision, options);
            if (!reader.SkipString()) return ch::Error(ch::Errc::malformedPacket);
            ch::Result<ch::columns::Block> header = ch::columns::ReadHeaderBlock(reader, revision, options.headers);
            if (!header) return header.error();
            Packet packet;
            packet.reply.kind = Reply::Kind::header;
            packet.reply.header = std::move(header->columns);
            return packet;
        }
        case ch::server_packet::exception: {
            ch::Result<Refusal> refusal = readRefusal(reader);
            if (!refusal) return refusal.error();
            Packet packet;
            packet.reply.kind = Reply::Kind::refusal;
            packet.reply.refusal = std::move(*refusal);
            return packet;
        }
        // Relies on two defaults: `dropped` is false and the reply's kind is endOfStream. Changing
        // either breaks this case.
        case ch::server_packet::endOfStream: return Packet{};
        case ch::server_packet::progress: {
            // The values are not used, but the fields must still be read to reach the end of the
            // packet.
            ch::Progress progress;
            if (!ch::ReadProgress(reader, revision, progress)) return ch::Error(ch::Errc::malformedPacket);
            return Packet{true, {}};
        }
        case ch::server_packet::profileInfo:
            if (!ch::SkipProfileInfo(reader)) return ch::Error(ch::Errc::malformedPacket);
            return Packet{true, {}};
        case ch::server_packet::tableColumns:
            if (!ch::SkipTableColumns(reader)) return ch::Error(ch::Errc::malformedPacket);
            return Packet{true, {}};
        case ch::server_packet::totals:
        case ch::server_packet::extremes:
        case ch::server_packet::log:
        case ch::server_packet::profileEvents: return skipNamedBlock(reader, revision, options);
        default:
            // The length of an unknown packet cannot be told, so it cannot be skipped; the error
            // makes readReply close the stream.
            return ch::Error(ch::Errc::unexpectedPacket, fmt::format("packet {} from the real server", code));
    }
}

}  // namespace

awaitable<ch::Result<Opened>> Upstream::Open(asio::any_io_executor executor, const Options& options,
                                             const ch::ClientHello& hello) {
    const std::optional<HostPort> target = SplitHostPort(options.upstream);
    if (!target) co_return ch::Error(asio::error::invalid_argument, options.upstream);
    auto stream = Stream::Create(options.packets, executor);
    // One deadline spans the name lookup and all connection attempts; it is not restarted for each
    // address.
    stream->SetDeadline(options.dialTimeout, ch::Errc::dialTimeout);

    tcp::resolver resolver(executor);
    auto [resolveError, endpoints] = co_await resolver.async_resolve(target->host, target->port, as_tuple(use_awaitable));
    if (resolveError) co_return ch::Error(resolveError, target->host);
    // Returned as it stands if the lookup yields no endpoints; otherwise the latest failed attempt
    // replaces it.
    ch::Error last(asio::error::host_not_found, options.upstream);
    bool connected = false;
    tcp::socket& socket = stream->Transport();
    for (const auto& entry : endpoints) {
        boost::system::error_code ignored;
        // A failed attempt leaves the socket open for that address's family. Closing it lets
        // async_connect open it afresh, say for IPv4 after IPv6.
        socket.close(ignored);
        auto [ec] = co_await socket.async_connect(entry.endpoint(), as_tuple(use_awaitable));
        // Tested before `ec`: once the stream is closed, going on would try further addresses
        // after the time is up.
        if (stream->IsClosed()) co_return ch::Error(ch::Errc::dialTimeout, options.upstream);
        if (!ec) {
            connected = true;
            break;
        }
        last = ch::Error(ec, ch::EndpointText(entry.endpoint()));
    }
    if (!connected) co_return last;
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::string localAddress;
    // Without a local endpoint the address stays empty and the login goes on; it is only sent
    // along as client information in Query.
    if (const tcp::endpoint local = socket.local_endpoint(ec); !ec) localAddress = ch::EndpointText(local);

    stream->SetDeadline(options.upstreamTimeout, ch::Errc::helloTimeout);
    std::string packet;
    ch::WireWriter writer(packet);
    ch::WriteClientHello(writer, hello.database, hello.user, hello.password);
    if (ch::Result<void> written = co_await stream->Write(packet); !written) co_return written.error();
    ch::Result<HelloAnswer> answer = co_await stream->ReadPacket(decodeHelloAnswer);
    stream->ClearDeadline();
    if (!answer) co_return answer.error();
    // The null connection is what tells the caller that the login was refused.
    if (answer->refused) co_return Opened{nullptr, std::move(answer->refusal)};

    // The lower of the two revisions rules: if the front spoke 120 and the server 100, both would
    // use 100, and the checks below would test 100.
    const std::uint64_t revision = std::min(answer->info.revision, ch::clientRevision);
    if (revision < ch::minimumServerRevision) {
        co_return ch::Error(ch::Errc::revisionTooOld, fmt::format("real server revision {}", revision));
    }
    if (revision >= ch::revision::withAddendum) {
        if (ch::Result<void> written = co_await stream->Write(emptyQuotaKey); !written) co_return written.error();
    }
    co_return Opened{std::make_unique<Upstream>(std::move(stream), std::move(answer->info), revision,
                                                std::move(localAddress), options),
                     {}};
}

// `options` is kept by reference, so it must outlive this object.
Upstream::Upstream(std::shared_ptr<Stream> stream, ch::ServerInfo server, std::uint64_t revision,
                   std::string localAddress, const Options& options)
    : stream_(std::move(stream)),
      server_(std::move(server)),
      revision_(revision),
      localAddress_(std::move(localAddress)),
      options_(options) {}

awaitable<ch::Result<Reply>> Upstream::Query(std::string_view text) {
    const ch::ProcessIdentity& identity = ch::Identity();
    const ch::ClientInfo info{localAddress_, identity.osUser, identity.hostName, ch::ClientName()};
    std::string packets;
    ch::WireWriter writer(packets);
    ch::WriteQuery(writer, revision_, text, info);
    ch::WriteEmptyData(writer);
    // The statement and the empty block go out in one write, since the server's reply is awaited
    // only after both.
    if (ch::Result<void> written = co_await Write(packets); !written) co_return written.error();
    co_return co_await readReply(true);
}

awaitable<ch::Result<void>> Upstream::Write(std::string_view packets) {
    stream_->SetDeadline(options_.upstreamTimeout, ch::Errc::readTimeout);
    ch::Result<void> written = co_await stream_->Write(packets);
    stream_->ClearDeadline();
    co_return written;
}

// Call it after the last Data block: the empty block ends the insert, and the reply is then
// endOfStream or a refusal.
awaitable<ch::Result<Reply>> Upstream::Finish() {
    std::string packet;
    ch::WireWriter writer(packet);
    ch::WriteEmptyData(writer);
    if (ch::Result<void> written = co_await Write(packet); !written) co_return written.error();
    co_return co_await readReply(false);
}

awaitable<ch::Result<Reply>> Upstream::readReply(bool wantHeader) {
    // Set once, before the loop, so dropped packets do not extend the wait: with a limit of 30 s,
    // progress arriving at 29 s leaves 1 s for the real answer.
    stream_->SetDeadline(options_.upstreamTimeout, ch::Errc::readTimeout);
    for (;;) {
        ch::Result<Packet> packet = co_await stream_->ReadPacket(
            [&](ch::WireReader& reader) { return decodeReply(reader, revision_, wantHeader, options_); });
        if (!packet) {
            // The answer could not be read whole: the stream is out of step for good.
            stream_->Close();
            co_return packet.error();
        }
        if (!packet->dropped) {
            // The stream stays open for the next request, and the idle time until then must not
            // count against this deadline.
            stream_->ClearDeadline();
            co_return std::move(packet->reply);
        }
    }
}

}  // namespace front
