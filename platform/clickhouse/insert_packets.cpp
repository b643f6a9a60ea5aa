#include "platform/clickhouse/insert_packets.h"

#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/protocol.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace clickhouse {

namespace {

// No trace context follows: the single byte that says so.
constexpr std::uint8_t noTraceContext = 0;
constexpr std::string_view nativeFormatClause = " FORMAT Native";

ProcessIdentity readIdentity() {
    ProcessIdentity identity;
    if (const char* user = std::getenv("USER")) identity.osUser = user;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) identity.hostName = host;
    return identity;
}

// Read while the process starts, before anything runs concurrently.
const ProcessIdentity processIdentity = readIdentity();

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isIdentChar(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class StatementScanner {
public:
    explicit StatementScanner(std::string_view text) : text_(text) {}

    std::size_t pos = 0;

    bool atEnd() const noexcept { return pos >= text_.size(); }
    char peek() const noexcept { return atEnd() ? '\0' : text_[pos]; }

    // Skips blanks; false when there were none.
    bool blanks() noexcept {
        const std::size_t start = pos;
        while (!atEnd() && isBlank(text_[pos])) ++pos;
        return pos != start;
    }

    // A keyword in any case, as a whole word.
    bool keyword(std::string_view word) noexcept {
        if (text_.size() - pos < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (lower(text_[pos + i]) != lower(word[i])) return false;
        }
        if (pos + word.size() < text_.size() && isIdentChar(text_[pos + word.size()])) return false;
        pos += word.size();
        return true;
    }

    // A quoted name or literal: `...`, "..." or '...', with backslash escapes and a
    // doubled quote inside.
    bool quoted() noexcept {
        const char quote = peek();
        ++pos;
        while (!atEnd()) {
            const char c = text_[pos++];
            if (c == '\\') {
                ++pos;
            } else if (c == quote) {
                if (peek() != quote) return true;
                ++pos;
            }
        }
        return false;
    }

    // A table name, possibly qualified by its database, each part plain or quoted.
    bool tableName() noexcept {
        const std::size_t start = pos;
        for (;;) {
            const char c = peek();
            if (c == '`' || c == '"') {
                if (!quoted()) return false;
            } else if (isIdentChar(c)) {
                while (isIdentChar(peek())) ++pos;
            } else {
                break;
            }
            if (peek() != '.') break;
            ++pos;
        }
        return pos != start;
    }

    // A parenthesised list, nested parentheses and quotes included.
    bool parenthesised() noexcept {
        unsigned depth = 0;
        while (!atEnd()) {
            const char c = peek();
            if (c == '`' || c == '"' || c == '\'') {
                if (!quoted()) return false;
                continue;
            }
            ++pos;
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) return true;
        }
        return false;
    }

    std::string_view slice(std::size_t from, std::size_t to) const noexcept { return text_.substr(from, to - from); }

private:
    std::string_view text_;
};

}  // namespace

const ProcessIdentity& Identity() noexcept { return processIdentity; }

void WriteClientInfo(WireWriter& writer, std::uint64_t revision, const ClientInfo& info) {
    writer.Byte(queryKindInitial);
    writer.String({});  // initial user
    writer.String({});  // initial query id
    writer.String(info.initialAddress);
    if (revision >= revision::withQueryStartTime) writer.Fixed(std::int64_t{0});
    writer.Byte(interfaceTcp);
    writer.String(info.osUser);
    writer.String(info.hostName);
    writer.String(info.clientName);
    writer.VarUInt(clientVersionMajor);
    writer.VarUInt(clientVersionMinor);
    writer.VarUInt(clientRevision);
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

std::string InsertQueryText(std::string_view statement) {
    StatementScanner scan(statement);
    scan.blanks();
    if (scan.keyword("INSERT") && scan.blanks() && scan.keyword("INTO") && scan.blanks()) {
        const std::size_t beforeTable = scan.pos;
        if (!(scan.keyword("TABLE") && scan.blanks())) scan.pos = beforeTable;
        const std::size_t tableStart = scan.pos;
        if (scan.tableName()) {
            std::string text = "INSERT INTO ";
            text += scan.slice(tableStart, scan.pos);
            const std::size_t afterTable = scan.pos;
            scan.blanks();
            const std::size_t listStart = scan.pos;
            if (scan.peek() == '(' && scan.parenthesised()) {
                text += ' ';
                text += scan.slice(listStart, scan.pos);
            } else {
                scan.pos = afterTable;
            }
            text += nativeFormatClause;
            return text;
        }
    }
    std::string_view rest = statement;
    while (!rest.empty() && (isBlank(rest.back()) || rest.back() == ';')) rest.remove_suffix(1);
    std::string text(rest);
    text += nativeFormatClause;
    return text;
}

}  // namespace clickhouse
