/*
 * Builds the packets an insert sends and skips the reply bodies it has no use for. WriteQuery
 * embeds the client information; the same revision must reach both, because it decides which
 * fields are on the wire. Two packet writers share one Data packet start, so an empty block and
 * one with rows open alike. The skip functions run inside a packet decoder, which may call them
 * again from the start when bytes are short, so they keep nothing between calls.
 */
#include "platform/clickhouse/insert_packets.h"

#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/packets.h"
#include "platform/clickhouse/protocol.h"
#include "platform/clickhouse/statement.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

namespace clickhouse {

namespace {

// No trace context follows: the single byte that says so.
constexpr std::uint8_t noTraceContext = 0;
constexpr std::string_view nativeFormatClause = " FORMAT Native";

ProcessIdentity readIdentity() {
    ProcessIdentity identity;
    if (const char* user = std::getenv("USER")) identity.osUser = user;
    // The array is zeroed and gethostname is given one byte less than its size, so the text stays
    // terminated even if a long name is cut.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) identity.hostName = host;
    return identity;
}

// Read while the process starts, before anything runs concurrently.
const ProcessIdentity processIdentity = readIdentity();

}  // namespace

const ProcessIdentity& Identity() noexcept { return processIdentity; }

// The order of the fields is that of the wire, not of their revisions, so the gates must not be
// sorted. At revision 54442, for example, the quota key, the version patch and the trace byte are
// written, while the start time, the distributed depth and the replica fields are left out.
void WriteClientInfo(WireWriter& writer, std::uint64_t revision, const ClientInfo& info) {
    writer.Byte(queryKindInitial);
    writer.String({});  // initial user
    writer.String({});  // initial query id
    writer.String(info.initialAddress);
    if (revision >= revision::withQueryStartTime) writer.Fixed(std::int64_t{0});
    writer.Byte(interfaceTcp);
    writer.String(info.osUser);
    writer.String(info.hostName);
    WriteNameAndVersion(writer, info.clientName, clientVersionMajor, clientVersionMinor, clientRevision);
    if (revision >= revision::withQuotaKeyInClientInfo) writer.String({});
    if (revision >= revision::withDistributedDepth) writer.VarUInt(0);
    if (revision >= revision::withVersionPatch) writer.VarUInt(clientVersionPatch);
    if (revision >= revision::withOpenTelemetry) writer.Byte(noTraceContext);
    if (revision >= revision::withParallelReplicas) {
        writer.VarUInt(0);  // collaborate with the initiator
        writer.VarUInt(0);  // participating replicas
        writer.VarUInt(0);  // number of this replica
    }
}

void WriteQuery(WireWriter& writer, std::uint64_t revision, std::string_view queryText, const ClientInfo& info) {
    writer.VarUInt(client_packet::query);
    writer.String({});  // query id
    WriteClientInfo(writer, revision, info);
    writer.String({});  // settings: the terminator alone
    if (revision >= revision::withInterserverSecret) writer.String({});
    writer.VarUInt(stageComplete);
    writer.VarUInt(compressionOff);
    writer.String(queryText);
    if (revision >= revision::withParameters) writer.String({});  // parameters: the terminator alone
}

void WriteDataPacketStart(WireWriter& writer) {
    writer.VarUInt(client_packet::data);
    writer.String({});
}

void WriteEmptyData(WireWriter& writer) {
    WriteDataPacketStart(writer);
    columns::WriteBlockStart(writer, 0, 0);
}

// The values are decoded although nobody wants them, since a VarUInt's length is known only by
// reading it. One check at the end covers all six reads.
bool SkipProfileInfo(WireReader& reader) {
    std::uint64_t rows = 0, blocks = 0, bytes = 0, rowsBeforeLimit = 0;
    std::uint8_t appliedLimit = 0, calculatedRowsBeforeLimit = 0;
    reader.VarUInt(rows);
    reader.VarUInt(blocks);
    reader.VarUInt(bytes);
    reader.Fixed(appliedLimit);
    reader.VarUInt(rowsBeforeLimit);
    reader.Fixed(calculatedRowsBeforeLimit);
    return reader.ok();
}

bool SkipTableColumns(WireReader& reader) {
    reader.SkipString();  // external-table name
    reader.SkipString();  // the columns' description
    return reader.ok();
}

// A statement such as INSERT INTO t VALUES (1) becomes INSERT INTO t FORMAT Native; the row itself
// travels later, in Data packets.
std::string InsertQueryText(std::string_view statement) {
    if (const std::optional<InsertParts> parts = ParseInsert(statement)) {
        std::string text = "INSERT INTO ";
        text += parts->table;
        if (!parts->columnList.empty()) {
            text += ' ';
            text += parts->columnList;
        }
        text += nativeFormatClause;
        return text;
    }
    std::string text(TrimStatementEnd(statement));
    text += nativeFormatClause;
    return text;
}

}  // namespace clickhouse
