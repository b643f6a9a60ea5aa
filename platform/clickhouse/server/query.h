#pragma once

// The client's Query packet, read on the server's side at the negotiated revision: the
// mirror of WriteQuery, field for field.

#include "platform/clickhouse/wire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace clickhouse {

// Revisions that change the Query packet and that the client side never needs.
namespace query_revision {
// Settings travel as (name, flags, value-as-text); before it they are binary, typed by
// the setting, which only the setting's owner can read.
inline constexpr std::uint64_t withSettingsAsStrings = 54429;
}  // namespace query_revision

// The interfaces a client information may name.
namespace client_interface {
inline constexpr std::uint8_t tcp = 1;
}

// A query kind of 0 means "no query": the client information ends after it.
inline constexpr std::uint8_t queryKindNone = 0;

struct QueryClientInfo {
    std::uint8_t queryKind = 0;
    std::string initialUser;
    std::string initialQueryId;
    std::string initialAddress;
    std::int64_t initialStartTime = 0;
    std::uint8_t interface = 0;
    std::string osUser;
    std::string hostName;
    std::string clientName;
    std::uint64_t versionMajor = 0;
    std::uint64_t versionMinor = 0;
    std::uint64_t revision = 0;
    std::string quotaKey;
    std::uint64_t distributedDepth = 0;
    std::uint64_t versionPatch = 0;
    bool hasTraceContext = false;
};

// A setting or a query parameter as the client sent it.
struct QueryField {
    std::string name;
    std::uint64_t flags = 0;
    std::string value;
};

struct ClientQuery {
    std::string id;
    QueryClientInfo info;
    std::vector<QueryField> settings;
    std::string interserverSecret;
    std::uint64_t stage = 0;
    std::uint64_t compression = 0;
    std::string text;
    std::vector<QueryField> parameters;
};

// The body of a Query packet (code 1). A client information of an interface other
// than TCP, or settings before query_revision::withSettingsAsStrings other than the
// empty list, cannot be read field by field and mark the reader malformed, as does a
// revision below minimumClientRevision.
bool ReadClientQuery(WireReader& reader, std::uint64_t revision, ClientQuery& out);

}  // namespace clickhouse
