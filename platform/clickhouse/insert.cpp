/*
 * Runs one insert as a dialogue on a leased connection. PrepareInsert sends the query and waits
 * for the header block, whose columns fix the number, order and types of the values. Append
 * encodes a single row in memory, and Send writes it, ends the data and waits for the server's end
 * of stream. Both waits go through awaitReply, which reads past the packets that do not matter to
 * an insert. The lease is released with true only after that end of stream; failures on the way
 * release it with false.
 */
#include "platform/clickhouse/insert.h"

#include "platform/clickhouse/columns/encode.h"
#include "platform/clickhouse/insert_packets.h"
#include "platform/clickhouse/packets.h"
#include "platform/clickhouse/protocol.h"

#include <fmt/format.h>

#include <utility>

namespace clickhouse {

namespace {

// Where in the exchange a packet arrives: before the header, or after the data.
enum class Phase { header, endOfData };

// One server packet of the insert exchange, once decoded.
struct Reply {
    // Dropped is the default, so an empty Reply{} tells awaitReply to read on. The block below is
    // filled only for Kind::header.
    enum class Kind { dropped, header, endOfStream } kind = Kind::dropped;
    columns::Block header;
};

// The result when the reader ran out or found garbage: ReadPacket looks at the reader's
// status first, so this never reaches a caller.
Error readerFailed() { return Error(Errc::malformedPacket); }

// A packet that carries an external-table name and a block, dropped once decoded.
Result<Reply> skipNamedBlock(WireReader& reader, std::uint64_t revision, const columns::BlockLimits& limits) {
    // Even an unwanted packet has to be walked to its exact end, because ReadPacket consumes just
    // the bytes the reader passed; stopping short would make the next packet start in the middle
    // of this one.
    if (!reader.SkipString()) return readerFailed();
    if (Result<void> skipped = columns::SkipBlock(reader, revision, limits); !skipped) return skipped.error();
    return Reply{};
}

Result<Reply> decodeReply(WireReader& reader, std::uint64_t revision, Phase phase, const columns::BlockLimits& limits) {
    std::uint64_t code = 0;
    if (!reader.VarUInt(code)) return readerFailed();
    switch (code) {
        case server_packet::data:
            // Once the header has been taken, a further data packet holds nothing the insert
            // needs, so it is skipped rather than treated as an error.
            if (phase == Phase::endOfData) return skipNamedBlock(reader, revision, limits);
            {
                if (!reader.SkipString()) return readerFailed();
                Result<columns::Block> header = columns::ReadHeaderBlock(reader, revision, limits);
                if (!header) return header.error();
                return Reply{Reply::Kind::header, std::move(*header)};
            }
        case server_packet::exception: {
            ServerException exception;
            if (!ReadServerException(reader, exception)) return readerFailed();
            return Error(std::move(exception));
        }
        case server_packet::progress: {
            Progress progress;
            if (!ReadProgress(reader, revision, progress)) return readerFailed();
            return Reply{};
        }
        case server_packet::profileInfo:
            if (!SkipProfileInfo(reader)) return readerFailed();
            return Reply{};
        case server_packet::tableColumns:
            if (!SkipTableColumns(reader)) return readerFailed();
            return Reply{};
        case server_packet::totals:
        case server_packet::extremes:
        case server_packet::log:
        case server_packet::profileEvents: return skipNamedBlock(reader, revision, limits);
        case server_packet::endOfStream:
            // An end of stream is a success only after the data. Here it means that the server
            // finished without asking for any.
            if (phase == Phase::header) return Error(Errc::endOfStream, "before the insert's header");
            return Reply{Reply::Kind::endOfStream, {}};
        default: return Error(Errc::unexpectedPacket, fmt::format("packet code {} in an insert", code));
    }
}

// Reads packets until one that is not dropped: the header, or the end of stream.
awaitable<Result<Reply>> awaitReply(ServerConnection& connection, Phase phase, const columns::BlockLimits& limits) {
    const std::uint64_t revision = connection.Revision();
    for (;;) {
        // The lambda may run several times for one packet as bytes arrive. Its references stay
        // valid because they point into this coroutine's frame.
        Result<Reply> reply = co_await connection.ReadPacket(
            [&](WireReader& reader) { return decodeReply(reader, revision, phase, limits); });
        // The number of dropped packets has no limit of its own; the connection's deadline is what
        // ends the loop if the awaited packet never comes.
        if (!reply || reply->kind != Reply::Kind::dropped) co_return reply;
    }
}

}  // namespace

awaitable<Result<InsertBatch>> PrepareInsert(Client& client, std::string statement, InsertLimits limits) {
    Result<Lease> lease = co_await client.Acquire();
    if (!lease) co_return lease.error();
    ServerConnection& connection = lease->Connection();
    const std::uint64_t revision = connection.Revision();

    const ProcessIdentity& identity = Identity();
    const ClientInfo info{connection.LocalAddress(), identity.osUser, identity.hostName, ClientName()};
    std::string packets;
    WireWriter writer(packets);
    WriteQuery(writer, revision, InsertQueryText(statement), info);
    // The server reads external tables up to an empty block before it answers.
    WriteEmptyData(writer);

    // This one deadline spans the whole insert, including the time the caller takes between
    // PrepareInsert and Send, and is lifted only when Send succeeds. If it passes while the caller
    // is idle, the connection is closed and Send reports insertTimeout.
    connection.SetDeadline(ServerConnection::Clock::now() + client.Config().insertTimeout, Errc::insertTimeout);
    if (Result<void> written = co_await connection.Write(packets); !written) {
        lease->Release(false);
        co_return written.error();
    }
    Result<Reply> reply = co_await awaitReply(connection, Phase::header, limits.blocks);
    if (!reply) {
        lease->Release(false);
        co_return reply.error();
    }
    co_return InsertBatch(std::move(*lease), std::move(reply->header.columns), limits);
}

// Ends the batch for good: later calls to Append and Send return batchInvalid. The error is handed
// back so that callers can return it in the same statement.
Error InsertBatch::fail(Error error) {
    invalid_ = true;
    if (lease_) lease_.Release(false);
    return error;
}

Result<void> InsertBatch::Append(std::span<const Value> row) {
    // This refusal does not go through fail, so a second Append leaves the first row intact and
    // ready to send.
    if (invalid_ || sent_ || appended_ || !lease_) {
        return Error(Errc::batchInvalid, appended_ ? "the batch already holds its row" : "");
    }
    if (row.size() != header_.size()) {
        return fail(Error(Errc::valueCountMismatch,
                          fmt::format("{} values for {} header columns", row.size(), header_.size())));
    }
    // Each column is encoded into its own string because a block is laid out by column, and Send
    // has to put a column's name and type before its bytes. Nothing is written yet, so a refused
    // value never leaves a half-sent block.
    row_.assign(header_.size(), std::string());
    for (std::size_t i = 0; i < header_.size(); ++i) {
        const columns::Column& column = header_[i];
        Result<void> encoded = columns::EncodeOneRow(column.type, row[i], row_[i], column.name);
        if (!encoded) return fail(encoded.error());
    }
    appended_ = true;
    return {};
}

awaitable<Result<void>> InsertBatch::Send() {
    if (invalid_ || sent_ || !lease_) co_return Error(Errc::batchInvalid);
    // Set before the first wait, so a second Send is refused whether the first is still running,
    // failed or succeeded.
    sent_ = true;
    ServerConnection& connection = lease_.Connection();
    const std::uint64_t revision = connection.Revision();

    std::string buffer;
    WireWriter writer(buffer);
    if (appended_) {
        WriteDataPacketStart(writer);
        columns::WriteBlockStart(writer, header_.size(), 1);
        for (std::size_t i = 0; i < header_.size(); ++i) {
            columns::WriteColumnStart(writer, header_[i].name, header_[i].typeName, revision);
            writer.Bytes(row_[i]);
            // Checked after a whole column, so the buffer can exceed the limit by that column's
            // size. With a limit of 1000 and columns taking 600, 500 and 300 bytes, 1100 bytes go
            // out after the second and the last 300 follow below.
            if (buffer.size() >= limits_.earlyWriteBytes) {
                if (Result<void> written = co_await connection.Write(buffer); !written) co_return fail(written.error());
                buffer.clear();
            }
        }
        if (!buffer.empty()) {
            if (Result<void> written = co_await connection.Write(buffer); !written) co_return fail(written.error());
            buffer.clear();
        }
        row_.clear();
    }
    // The empty block marks the end of the data, and without it the server would keep waiting for
    // more. If no row was appended, it is all that Send writes.
    WriteEmptyData(writer);
    if (Result<void> written = co_await connection.Write(buffer); !written) co_return fail(written.error());

    Result<Reply> reply = co_await awaitReply(connection, Phase::endOfData, limits_.blocks);
    if (!reply) co_return fail(reply.error());
    // The deadline must be lifted before the lease goes back, or its timer could close the
    // connection under the next user.
    connection.ClearDeadline();
    lease_.Release(true);
    co_return Result<void>{};
}

}  // namespace clickhouse
