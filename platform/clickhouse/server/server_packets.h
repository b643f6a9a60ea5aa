#pragma once

// The server's side of the native protocol's small packets: reading the client's hello
// and addendum, writing the server's hello, exception, pong, end of stream, table
// columns and profile events. Writers append a whole packet, code included, ready for
// one write; readers read the body only (the caller has read the packet code) and
// follow the WireReader contract.

#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/error.h"
#include "platform/clickhouse/wire.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace clickhouse {

// The oldest client revision a server side serves: from it on every Query carries the
// client information.
inline constexpr std::uint64_t minimumClientRevision = 54032;

// Error codes a server side raises for its own refusals, as ClickHouse numbers them.
namespace server_error {
inline constexpr std::int32_t notImplemented = 48;
inline constexpr std::int32_t unexpectedPacketFromClient = 101;
inline constexpr std::int32_t networkError = 210;
}  // namespace server_error

struct ClientHello {
    std::string clientName;
    std::uint64_t versionMajor = 0;
    std::uint64_t versionMinor = 0;
    std::uint64_t revision = 0;
    std::string database;
    std::string user;
    std::string password;
};

// The body of the client's Hello packet (code 0).
bool ReadClientHello(WireReader& reader, ClientHello& out);

// The addendum that a client of revision 54458 or later sends after the server's hello:
// its quota key.
bool ReadAddendum(WireReader& reader, std::string& quotaKey);

struct ServerHello {
    std::string_view name;
    std::uint64_t versionMajor = 0;
    std::uint64_t versionMinor = 0;
    std::uint64_t versionPatch = 0;
    std::uint64_t revision = 0;  // the revision this server side speaks
    std::string_view timeZone;
    std::string_view displayName;
};

// The server's Hello packet; its later fields are gated on the revision the client
// declared in its own hello, as a server does.
void WriteServerHello(WireWriter& writer, const ServerHello& hello, std::uint64_t clientRevision);

// An Exception packet with the exception and its nested list, each record written as
// held (the message is not given back a "name:" prefix).
void WriteServerException(WireWriter& writer, const ServerException& exception);

// An Exception packet of this server side's own: name "DB::Exception", the message
// after that name and a colon, as a server words it, and no stack trace.
void WriteOwnException(WireWriter& writer, std::int32_t code, std::string_view message);

// The body of an Exception packet as it arrived, decoded into `out` and also kept as
// the exact bytes in `raw` (a view into the reader's bytes), so that it can be passed
// on unchanged.
bool ReadServerExceptionBytes(WireReader& reader, ServerException& out, std::string_view& raw);

void WritePong(WireWriter& writer);
void WriteEndOfStream(WireWriter& writer);

// A TableColumns packet: an empty external-table name, then the columns' description
// as ColumnsDescription() gives it.
void WriteTableColumns(WireWriter& writer, std::string_view description);

// The text a server gives for a table's columns: a format line, the count, then one
// line per column with its back-quoted name and its type.
std::string ColumnsDescription(std::span<const columns::Column> columns);

// A name in back quotes, with backslash escapes for the quote, the backslash and
// control characters: safe to splice into a statement and into a columns description.
std::string BackQuoted(std::string_view name);

// One row of a ProfileEvents block.
enum class ProfileEventKind : std::int8_t { increment = 1, gauge = 2 };
struct ProfileEvent {
    std::string_view hostName;
    std::uint32_t time = 0;  // seconds since the epoch
    std::uint64_t threadId = 0;
    ProfileEventKind kind = ProfileEventKind::increment;
    std::string_view name;
    std::int64_t value = 0;
};

// A ProfileEvents packet: an empty table name, then a block of the six event columns
// with one row per event (none is fine), laid out for the negotiated revision.
void WriteProfileEvents(WireWriter& writer, std::uint64_t revision, std::span<const ProfileEvent> events);

}  // namespace clickhouse
