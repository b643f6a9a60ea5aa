#pragma once

// An insert batch of one row over one pooled server connection.
//
//     Result<InsertBatch> batch = co_await PrepareInsert(*client, "INSERT INTO t");
//     if (!batch) co_return batch.error();
//     if (Result<void> r = batch->Append({std::int64_t{1}, "text"sv}); !r) co_return r.error();
//     co_return co_await batch->Send();
//
// All of it runs inside Client::Run, on the strand that Run provides (the batch holds a
// lease). The batch holds its connection from the prepare until the send has ended or
// an append was refused; a connection that saw any failure is closed, a sound one goes
// back by the pool's rules. The client's insertTimeout bounds everything after the
// statement is written: the header, the writes and the end of stream; when it runs out
// the connection is closed and Errc::insertTimeout comes back.

#include "platform/clickhouse/client.h"
#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/columns/value.h"
#include "platform/clickhouse/error.h"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace clickhouse {

// Limits of the insert exchange; the time limit is the client's insertTimeout.
struct InsertLimits {
    // The Data packet is written out early after any column that brings the buffer to
    // this size, so very long strings go in several writes.
    std::size_t earlyWriteBytes = std::size_t{10} << 20;
    columns::BlockLimits blocks;
};

class InsertBatch;

// Takes a pooled connection, sends the statement (rewritten to end in FORMAT Native)
// with the empty Data packet in one write and waits for the header block. Only inside
// Client::Run. On failure any connection it took is closed and the error of the failed
// step comes back unchanged: a pool or opening error, a write or read error, a server
// exception, Errc::endOfStream, Errc::unexpectedPacket, a refused header
// (Errc::refusedHeader, Errc::unsupportedType) or Errc::insertTimeout.
awaitable<Result<InsertBatch>> PrepareInsert(Client& client, std::string statement, InsertLimits limits = {});

class InsertBatch {
public:
    InsertBatch(InsertBatch&&) noexcept = default;
    InsertBatch& operator=(InsertBatch&&) noexcept = default;
    InsertBatch(const InsertBatch&) = delete;
    InsertBatch& operator=(const InsertBatch&) = delete;
    // A batch dropped before it was sent closes its connection.
    ~InsertBatch() = default;

    // The table's insertable columns as the server's header listed them, in its order.
    const std::vector<columns::Column>& Columns() const noexcept { return header_; }

    // The one row: a value for each header column, by position, converted as the
    // column's type takes it. A wrong count (valueCountMismatch) or a value its column
    // refuses (valueRefused) closes the connection at once and leaves the batch invalid;
    // nothing has been sent. A second row, or a row for an invalid or sent batch, is
    // batchInvalid.
    Result<void> Append(std::span<const Value> row);
    Result<void> Append(std::initializer_list<Value> row) { return Append(std::span<const Value>(row.begin(), row.size())); }

    // Sends the row (if one was appended) and the end of the data, then reads to the
    // server's end of stream; returns only after it, with the connection released. A
    // server exception comes back as it is. An invalid or already sent batch is
    // batchInvalid, with no traffic.
    awaitable<Result<void>> Send();

    bool Sent() const noexcept { return sent_; }
    bool Released() const noexcept { return !lease_; }
    bool Invalid() const noexcept { return invalid_; }

private:
    friend awaitable<Result<InsertBatch>> PrepareInsert(Client& client, std::string statement, InsertLimits limits);
    InsertBatch(Lease lease, std::vector<columns::Column> header, InsertLimits limits)
        : lease_(std::move(lease)), header_(std::move(header)), limits_(limits) {}

    Error fail(Error error);

    Lease lease_;
    std::vector<columns::Column> header_;
    std::vector<std::string> row_;  // per column: its state prefix and the one value
    InsertLimits limits_;
    bool appended_ = false;
    bool sent_ = false;
    bool invalid_ = false;
};

}  // namespace clickhouse
