#pragma once

// Shared by the insert tests: the server's side of an insert for scripts, and running
// one insert from a test thread.

#include "platform/clickhouse/client.h"
#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/insert.h"
#include "platform/clickhouse/protocol.h"
#include "platform/clickhouse/wire.h"
#include "tests/support/client_helpers.h"
#include "tests/support/scripted_server.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inserttest {

using clickhouse::awaitable;

struct HeaderColumn {
    std::string name;
    std::string type;
};

// The table columns of the service's contract.
inline std::vector<HeaderColumn> ContractColumns() {
    return {{"timestamp", "Int64"},    {"service", "String"},       {"endpoint", "String"},
            {"status_code", "Int64"}, {"response_time", "Int64"}, {"method", "String"}};
}

// A server Data packet with a header block of these columns and no rows.
inline std::string HeaderPacket(std::uint64_t revision, const std::vector<HeaderColumn>& columns,
                                std::uint64_t rows = 0, std::uint8_t customSerialization = 0) {
    std::string out;
    clickhouse::WireWriter w(out);
    w.VarUInt(clickhouse::server_packet::data);
    w.String("");
    clickhouse::columns::WriteBlockStart(w, columns.size(), rows);
    for (const HeaderColumn& c : columns) {
        w.String(c.name);
        w.String(c.type);
        if (revision >= clickhouse::revision::withCustomSerialization) w.Byte(customSerialization);
    }
    return out;
}

// A server packet that carries a table name and a block (Log, ProfileEvents, Data...).
inline std::string NamedBlockPacket(std::uint64_t code, std::string_view block) {
    std::string out;
    clickhouse::WireWriter w(out);
    w.VarUInt(code);
    w.String("");
    w.Bytes(block);
    return out;
}

// One client Data packet, whatever its column types, as raw bytes.
inline awaitable<std::optional<std::string>> ReadDataPacket(testsupport::ServerSide& side, std::uint64_t revision) {
    std::string raw;
    const bool ok = co_await side.Read([&](clickhouse::WireReader& reader) {
        // Measured on a copy first, so that the packet's bytes can then be taken whole.
        clickhouse::WireReader probe = reader;
        std::uint64_t code = 0;
        probe.VarUInt(code);
        if (probe.ok() && code != clickhouse::client_packet::data) return reader.Malformed();
        probe.SkipString();
        const clickhouse::Result<void> block = clickhouse::columns::SkipBlock(probe, revision);
        if (probe.Status() == clickhouse::ReadStatus::needMore) return reader.Skip(reader.remaining() + 1);
        if (!probe.ok() || !block) return reader.Malformed();
        std::span<const std::uint8_t> bytes;
        reader.Bytes(probe.Position(), bytes);
        raw.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    });
    if (!ok) co_return std::nullopt;
    co_return raw;
}

// What a script saw, for the test thread to look at afterwards.
class Recorder {
public:
    void Add(std::string packet) {
        std::lock_guard lock(mutex_);
        packets_.push_back(std::move(packet));
    }
    void Note(std::string event) { Add("#" + std::move(event)); }
    std::vector<std::string> Packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    bool Has(std::string_view entry) const {
        std::lock_guard lock(mutex_);
        for (const std::string& p : packets_) {
            if (p == entry) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> packets_;
};

// Reads the Query packet and the empty Data packet after it, recording both.
inline awaitable<bool> TakeStatement(testsupport::ServerSide& side, std::uint64_t revision, Recorder& recorder) {
    std::optional<testsupport::ClientQuery> query = co_await side.ReadQuery(revision);
    if (!query) co_return false;
    recorder.Add(query->raw);
    std::optional<std::string> empty = co_await ReadDataPacket(side, revision);
    if (!empty) co_return false;
    recorder.Add(*empty);
    co_return true;
}

// Reads what the client sends until it closes the connection, recording whether any
// bytes came first.
inline awaitable<void> WaitForClose(testsupport::ServerSide& side, Recorder& recorder) {
    std::optional<std::string> byte = co_await side.ReadBytes(1);
    recorder.Note(byte ? "bytes after the header" : "closed");
    if (byte) co_await side.Stall();
}

enum class Stage { prepare, append, send, done };

struct InsertOutcome {
    Stage stoppedAt = Stage::done;
    clickhouse::Result<void> result;
};

// Prepare, append the row, send: as far as it goes.
inline InsertOutcome RunInsert(const std::shared_ptr<clickhouse::Client>& client, std::string statement,
                               std::vector<clickhouse::Value> row, clickhouse::InsertLimits limits = {}) {
    return testsupport::RunOnClient(
        client, [statement = std::move(statement), row = std::move(row),
                 limits](std::shared_ptr<clickhouse::Client> c) -> awaitable<InsertOutcome> {
            clickhouse::Result<clickhouse::InsertBatch> batch = co_await clickhouse::PrepareInsert(*c, statement, limits);
            if (!batch) co_return InsertOutcome{Stage::prepare, batch.error()};
            if (clickhouse::Result<void> r = batch->Append(row); !r) co_return InsertOutcome{Stage::append, r.error()};
            clickhouse::Result<void> sent = co_await batch->Send();
            if (!sent) co_return InsertOutcome{Stage::send, sent.error()};
            co_return InsertOutcome{};
        });
}

}  // namespace inserttest
