/*
 * Decodes the body of a Query packet in wire order, with the later fields gated on the negotiated
 * revision. ReadClientQuery fills a local ClientQuery, calling readClientInfo for the client
 * information and readFields for the settings and the parameters, and moves it into the caller's
 * object once the last read has succeeded. A false return therefore leaves the output untouched,
 * while the reader may have moved on. Several reads in a row share one ok() check, which relies on
 * the reader keeping an earlier failure.
 */
#include "platform/clickhouse/server/query.h"

#include "platform/clickhouse/packets.h"
#include "platform/clickhouse/protocol.h"
#include "platform/clickhouse/server/server_packets.h"

namespace clickhouse {

namespace {

// Trace context: a 128-bit trace id and a 64-bit span id, then the trace state text and
// the flags byte.
constexpr std::size_t traceIdBytes = 16;
constexpr std::size_t spanIdBytes = 8;

bool readClientInfo(WireReader& reader, std::uint64_t revision, QueryClientInfo& info) {
    if (!reader.Fixed(info.queryKind)) return false;
    if (info.queryKind == queryKindNone) return true;
    reader.String(info.initialUser);
    reader.String(info.initialQueryId);
    reader.String(info.initialAddress);
    if (revision >= revision::withQueryStartTime) reader.Fixed(info.initialStartTime);
    reader.Fixed(info.interface);
    // The interface must really have been read before it is judged: on a short packet it would
    // still be 0, and a packet that only needs more bytes would be marked malformed.
    if (!reader.ok()) return false;
    if (info.interface != client_interface::tcp) return reader.Malformed();
    reader.String(info.osUser);
    reader.String(info.hostName);
    ReadNameAndVersion(reader, info.clientName, info.versionMajor, info.versionMinor, info.revision);
    if (revision >= revision::withQuotaKeyInClientInfo) reader.String(info.quotaKey);
    if (revision >= revision::withDistributedDepth) reader.VarUInt(info.distributedDepth);
    if (revision >= revision::withVersionPatch) {
        reader.VarUInt(info.versionPatch);
    } else {
        info.versionPatch = info.revision;
    }
    if (revision >= revision::withOpenTelemetry) {
        std::uint8_t hasTrace = 0;
        if (!reader.Fixed(hasTrace)) return false;
        if (hasTrace > 1) return reader.Malformed();
        info.hasTraceContext = hasTrace == 1;
        if (info.hasTraceContext) {
            std::uint8_t flags = 0;
            // The trace values are not kept, but their 16 + 8 id bytes, state text and flags must
            // be consumed so that the next field starts at the right byte.
            reader.Skip(traceIdBytes);
            reader.Skip(spanIdBytes);
            reader.SkipString();
            reader.Fixed(flags);
        }
    }
    if (revision >= revision::withParallelReplicas) {
        std::uint64_t ignored = 0;
        reader.VarUInt(ignored);  // collaborate with the initiator
        reader.VarUInt(ignored);  // participating replicas
        reader.VarUInt(ignored);  // number of this replica
    }
    return reader.ok();
}

// Name, flags and value until an empty name.
bool readFields(WireReader& reader, std::vector<QueryField>& out) {
    for (;;) {
        QueryField field;
        if (!reader.String(field.name)) return false;
        // The closing empty name has no flags or value after it, so reading on would eat the field
        // that follows the list.
        if (field.name.empty()) return true;
        reader.VarUInt(field.flags);
        reader.String(field.value);
        if (!reader.ok()) return false;
        out.push_back(std::move(field));
    }
}

}  // namespace

bool ReadClientQuery(WireReader& reader, std::uint64_t revision, ClientQuery& out) {
    if (revision < minimumClientRevision) return reader.Malformed();
    ClientQuery query;
    reader.String(query.id);
    if (!readClientInfo(reader, revision, query.info)) return false;
    if (revision >= query_revision::withSettingsAsStrings) {
        if (!readFields(reader, query.settings)) return false;
    } else {
        std::string_view name;
        if (!reader.StringView(name)) return false;
        // An empty name ends the list in the binary layout too, so an empty list can be accepted
        // without knowing any setting's type.
        if (!name.empty()) return reader.Malformed();
    }
    if (revision >= revision::withInterserverSecret) reader.String(query.interserverSecret);
    reader.VarUInt(query.stage);
    reader.VarUInt(query.compression);
    reader.String(query.text);
    if (!reader.ok()) return false;
    if (revision >= revision::withParameters) {
        if (!readFields(reader, query.parameters)) return false;
    }
    out = std::move(query);
    return true;
}

}  // namespace clickhouse
