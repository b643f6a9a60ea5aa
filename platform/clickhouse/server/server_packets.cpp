/*
 * Encodes a server's small packets and decodes the hello, the addendum and the exception. Each
 * writer puts the packet code first and then the fields in wire order; an exception raised here
 * takes the same path as one passed on, through WriteServerException. ReadClientHello and
 * ReadServerExceptionBytes decode into locals, so their outputs change only on success. The text
 * that ColumnsDescription builds, with names quoted by BackQuoted, is what WriteTableColumns
 * expects as its description.
 */
#include "platform/clickhouse/server/server_packets.h"

#include "platform/clickhouse/packets.h"
#include "platform/clickhouse/protocol.h"

#include <fmt/format.h>

namespace clickhouse {

namespace {

constexpr std::string_view ownExceptionName = "DB::Exception";
constexpr std::string_view columnsFormatLine = "columns format version: 1\n";

// The six columns of a ProfileEvents block, in order.
constexpr std::string_view profileEventColumns[][2] = {
    {"host_name", "String"},
    {"current_time", "DateTime"},
    {"thread_id", "UInt64"},
    {"type", "Enum8('increment' = 1, 'gauge' = 2)"},
    {"name", "String"},
    {"value", "Int64"},
};

// Writes one record of the chain. The last byte tells the receiver whether another record follows,
// so it comes from the caller's position in the chain; the record's own nested list is not looked
// at.
void writeExceptionRecord(WireWriter& writer, const ServerException& record, bool hasNested) {
    writer.Fixed(record.code);
    writer.String(record.name);
    writer.String(record.message);
    writer.String(record.stackTrace);
    writer.Byte(hasNested ? 1 : 0);
}

// Escapes for a control character, a backslash and `quote`, as a server's text
// writers spell them.
void appendEscaped(std::string& out, std::string_view text, char quote) {
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // A NUL is handled by its own case above, so passing '\0' as the quote means that
                // no quote character is escaped.
                if (c == quote) out += '\\';
                out += c;
        }
    }
}

}  // namespace

bool ReadClientHello(WireReader& reader, ClientHello& out) {
    ClientHello hello;
    ReadNameAndVersion(reader, hello.clientName, hello.versionMajor, hello.versionMinor, hello.revision);
    reader.String(hello.database);
    reader.String(hello.user);
    reader.String(hello.password);
    if (!reader.ok()) return false;
    out = std::move(hello);
    return true;
}

// Reads straight into the caller's string and checks no revision: the caller must know that the
// client sends an addendum before calling.
bool ReadAddendum(WireReader& reader, std::string& quotaKey) { return reader.String(quotaKey); }

void WriteServerHello(WireWriter& writer, const ServerHello& hello, std::uint64_t clientRevision) {
    writer.VarUInt(server_packet::hello);
    WriteNameAndVersion(writer, hello.name, hello.versionMajor, hello.versionMinor, hello.revision);
    if (clientRevision >= revision::withServerTimeZone) writer.String(hello.timeZone);
    if (clientRevision >= revision::withServerDisplayName) writer.String(hello.displayName);
    if (clientRevision >= revision::withVersionPatch) writer.VarUInt(hello.versionPatch);
}

void WriteServerException(WireWriter& writer, const ServerException& exception) {
    writer.VarUInt(server_packet::exception);
    writeExceptionRecord(writer, exception, !exception.nested.empty());
    // Nested exceptions go out as a flat run of records. With two of them the flags are 1 for the
    // outer record, 1 for the first nested one and 0 for the last.
    for (std::size_t i = 0; i < exception.nested.size(); ++i) {
        writeExceptionRecord(writer, exception.nested[i], i + 1 < exception.nested.size());
    }
}

void WriteOwnException(WireWriter& writer, std::int32_t code, std::string_view message) {
    ServerException exception;
    exception.code = code;
    exception.name = ownExceptionName;
    // The name travels twice, in its own field and in front of the message: "no such packet" is
    // sent as "DB::Exception: no such packet".
    exception.message = fmt::format("{}: {}", ownExceptionName, message);
    WriteServerException(writer, exception);
}

bool ReadServerExceptionBytes(WireReader& reader, ServerException& out, std::string_view& raw) {
    // Decode on a copy first to learn where the packet ends, then take exactly those
    // bytes from the reader itself.
    WireReader probe = reader;
    const std::size_t start = reader.Position();
    ServerException exception;
    if (!ReadServerException(probe, exception)) {
        // The failure happened on the copy, so the copy is assigned back; otherwise the caller's
        // reader would not show whether bytes ran out or were malformed.
        reader = probe;
        return false;
    }
    std::span<const std::uint8_t> bytes;
    // The distance the copy moved is the body's length: from position 10 to 60, 50 bytes are
    // taken. This also moves the caller's reader past the packet.
    if (!reader.Bytes(probe.Position() - start, bytes)) return false;
    raw = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    out = std::move(exception);
    return true;
}

void WritePong(WireWriter& writer) { writer.VarUInt(server_packet::pong); }

void WriteEndOfStream(WireWriter& writer) { writer.VarUInt(server_packet::endOfStream); }

void WriteTableColumns(WireWriter& writer, std::string_view description) {
    writer.VarUInt(server_packet::tableColumns);
    writer.String({});
    writer.String(description);
}

// One column id of type UInt64 gives the format line, then "1 columns:", then "`id` UInt64", each
// ended by a newline. The count line has the same wording for any number.
std::string ColumnsDescription(std::span<const columns::Column> columns) {
    std::string text(columnsFormatLine);
    text += fmt::format("{} columns:\n", columns.size());
    for (const columns::Column& column : columns) {
        text += BackQuoted(column.name);
        text += ' ';
        // Quotes inside a type, as in Enum8('a' = 1), stay as they are, while a newline is escaped
        // so that a column cannot spill onto a second line.
        appendEscaped(text, column.typeName, '\0');
        text += '\n';
    }
    return text;
}

std::string BackQuoted(std::string_view name) {
    std::string text = "`";
    appendEscaped(text, name, '`');
    text += '`';
    return text;
}

void WriteProfileEvents(WireWriter& writer, std::uint64_t revision, std::span<const ProfileEvent> events) {
    writer.VarUInt(server_packet::profileEvents);
    writer.String({});
    columns::WriteBlockStart(writer, std::size(profileEventColumns), events.size());
    const bool rows = !events.empty();
    // Writes a column's name and type and returns whether values follow. The block is laid out by
    // column, so the calls must run from 0 to 5, each followed at once by that column's values for
    // all the events.
    auto column = [&](std::size_t index) {
        columns::WriteColumnStart(writer, profileEventColumns[index][0], profileEventColumns[index][1], revision);
        return rows;
    };
    if (column(0)) for (const ProfileEvent& e : events) writer.String(e.hostName);
    if (column(1)) for (const ProfileEvent& e : events) writer.Fixed(e.time);
    if (column(2)) for (const ProfileEvent& e : events) writer.Fixed(e.threadId);
    // Enum8 takes one byte per value, and the enumerators 1 and 2 must match the numbers in the
    // type text of profileEventColumns.
    if (column(3)) for (const ProfileEvent& e : events) writer.Fixed(static_cast<std::int8_t>(e.kind));
    if (column(4)) for (const ProfileEvent& e : events) writer.String(e.name);
    if (column(5)) for (const ProfileEvent& e : events) writer.Fixed(e.value);
}

}  // namespace clickhouse
