#pragma once

// The packets of the insert exchange: the client's Query and Data packets, and the
// bodies of the server packets that the exchange reads only to drop. Each field is
// written in one function and read in one function; every revision-gated field
// follows the connection's negotiated revision.

#include "platform/clickhouse/wire.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace clickhouse {

// Who is asking, as the client information of every statement tells the server.
struct ClientInfo {
    std::string_view initialAddress;  // the connection's local end, "address:port"
    std::string_view osUser;
    std::string_view hostName;
    std::string_view clientName;
};

// The operating-system user (the variable USER) and the machine's host name, read once
// when the process starts; each empty when it cannot be read.
struct ProcessIdentity {
    std::string osUser;
    std::string hostName;
};
const ProcessIdentity& Identity() noexcept;

// The Query packet, code included: no query id, no settings, no parameters, stage
// complete, compression off.
void WriteQuery(WireWriter& writer, std::uint64_t revision, std::string_view queryText, const ClientInfo& info);

// The client information part of the Query packet.
void WriteClientInfo(WireWriter& writer, std::uint64_t revision, const ClientInfo& info);

// A Data packet's code and its (empty) external-table name; the block follows.
void WriteDataPacketStart(WireWriter& writer);

// A Data packet with an empty block: after the Query it ends the external tables, after
// the rows it ends the data.
void WriteEmptyData(WireWriter& writer);

// The body of a ProfileInfo packet (code 6), read and dropped.
bool SkipProfileInfo(WireReader& reader);

// The body of a TableColumns packet (code 11): the external-table name and the columns'
// description text, read and dropped.
bool SkipTableColumns(WireReader& reader);

// The statement text the server receives for an insert: "INSERT INTO", the table and an
// optional parenthesised column list as written, then " FORMAT Native". Whatever
// follows the table and the column list (a FORMAT clause, a VALUES part) is dropped.
// A text that does not begin with INSERT INTO and a table goes out as it is, with the
// clause appended, for the server to judge.
std::string InsertQueryText(std::string_view statement);

}  // namespace clickhouse
