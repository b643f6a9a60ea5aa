#pragma once

// Packet bodies that every exchange on a server connection may meet: the server's
// exception, progress, and both sides of the hello. Each field of a packet is read in
// one function and written in one function.
//
// Readers follow the WireReader contract: they return false when the reader failed,
// and the reader's Status() says whether more bytes are needed (needMore) or the bytes
// can never be a valid packet (malformed). They read the body only: the packet code
// has been read by the caller.

#include "platform/clickhouse/error.h"
#include "platform/clickhouse/wire.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace clickhouse {

// The body of an Exception packet (code 2): the first record and, while its has-nested
// flag is 1, the records after it as the nested list. A flag other than 0 or 1 marks
// the reader malformed. The message loses a leading "name:" and is trimmed.
bool ReadServerException(WireReader& reader, ServerException& out);

// The body of a Progress packet (code 3), whose fields depend on the revision.
struct Progress {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t totalRows = 0;
    std::uint64_t writtenRows = 0;   // from revision::withWrittenInProgress
    std::uint64_t writtenBytes = 0;  // from revision::withWrittenInProgress
    std::uint64_t elapsedNs = 0;     // from revision::withElapsedInProgress
};
bool ReadProgress(WireReader& reader, std::uint64_t revision, Progress& out);

// The name and version that both sides' hellos and a statement's client information
// carry, in this order.
bool ReadNameAndVersion(WireReader& reader, std::string& name, std::uint64_t& major, std::uint64_t& minor,
                        std::uint64_t& revision);
void WriteNameAndVersion(WireWriter& writer, std::string_view name, std::uint64_t major, std::uint64_t minor,
                         std::uint64_t revision);

// What the server told about itself in its hello.
struct ServerInfo {
    std::string name;
    std::uint64_t versionMajor = 0;
    std::uint64_t versionMinor = 0;
    std::uint64_t versionPatch = 0;  // the server's revision when it does not send one
    std::uint64_t revision = 0;      // as the server sent it, before negotiation
    std::string timeZone;            // empty before revision::withServerTimeZone
    std::string displayName;         // empty before revision::withServerDisplayName
};

// The body of the server's Hello packet (code 0); its fields are gated on the
// revision the server reports.
bool ReadServerHello(WireReader& reader, ServerInfo& out);

// The client's Hello packet, code included, ready for one write.
void WriteClientHello(WireWriter& writer, std::string_view database, std::string_view user,
                      std::string_view password);

// The text the client gives as its name, in the hello and in the client information
// of every statement: this client's name and version 2.36.0, then the compiler and
// its runtime and the operating system in parentheses.
const std::string& ClientName();

// A message as the server exception keeps it: without a leading "name:" and trimmed of
// white space at both ends.
std::string CleanExceptionMessage(std::string_view name, std::string_view message);

// Whether the name is a zone of the time-zone database under the given directory. The
// name comes from the network: it is checked character by character before it is
// ever joined to a path.
bool IsKnownTimeZone(std::string_view name, const std::string& databaseDir);

}  // namespace clickhouse
