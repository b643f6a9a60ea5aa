/*
 * Plays the database side of the ClickHouse native protocol for a service run as a separate
 * process, and checks what that process sends and logs. Each connection runs serveConnection, a
 * coroutine that reads packets in protocol order, answers as the chosen behaviour demands and
 * records what it saw in a Log. The Database object shares that Log with the connections, and its
 * getters read the counters and lists under one mutex. The expected packets are built from the
 * same column table that the decoder checks against. The rest composes HTTP requests and polls the
 * service's stderr for its access lines.
 */
#include "tests/e2e/service_fixture.h"

#include "platform/clickhouse/wire.h"
#include "tests/support/test_pki.h"


#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

namespace servicetest {

namespace {

using testsupport::awaitable;
using testsupport::ServerSide;

// The revision the scripted database declares: the client's own, so every field the
// client knows is on the wire.
constexpr std::uint64_t spokenRevision = 54460;

// Native protocol packet codes, as the wire has them.
constexpr std::uint64_t clientQuery = 1;
constexpr std::uint64_t clientPing = 4;
constexpr std::uint64_t serverData = 1;
constexpr std::uint64_t clientData = 2;

// The views refer to string literals, which live for the whole program, so entries can be passed
// around freely without copying.
struct ColumnSpec {
    std::string_view name;
    std::string_view type;
};

// The table's columns as the scripted database's header lists them.
constexpr ColumnSpec tableColumns[] = {
    {"timestamp", "Int64"},   {"service", "String"},       {"endpoint", "String"},
    {"status_code", "Int64"}, {"response_time", "Int64"}, {"method", "String"},
};
// Used for the header, the row packet and the check in decodeRow. RowPacket and decodeRow also
// address columns by fixed positions 0 to 5, so a change to the table's columns needs matching
// changes there and in StoredRow.
constexpr std::size_t columnCount = std::size(tableColumns);

// Block info: field 1 (is_overflows 0), field 2 (bucket -1), end marker.
void writeBlockInfo(clickhouse::WireWriter& w) {
    w.VarUInt(1);
    w.Byte(0);
    w.VarUInt(2);
    // The width matters as much as the value: the bucket number takes exactly four bytes, all 0xff
    // for -1, while the field numbers around it are variable-length.
    w.Fixed(std::int32_t{-1});
    w.VarUInt(0);
}

// Describes the columns without carrying data: with a row count of zero, no values follow a
// column's name, type and serialisation byte. RowPacket writes the same layout with one value
// after each of them.
std::string headerPacket() {
    std::string out;
    clickhouse::WireWriter w(out);
    w.VarUInt(serverData);
    w.String("");
    writeBlockInfo(w);
    w.VarUInt(columnCount);
    w.VarUInt(0);
    for (const ColumnSpec& c : tableColumns) {
        w.String(c.name);
        w.String(c.type);
        w.Byte(0);  // no custom serialisation
    }
    return out;
}

// A column of a one-row block holds a single value, so anything but exactly 8 bytes is refused.
// The copy through memcpy avoids reading an integer from a possibly unaligned address, and it
// takes the bytes in the host's order.
std::optional<std::int64_t> int64Value(const std::string& data) {
    if (data.size() != sizeof(std::int64_t)) return std::nullopt;
    std::int64_t value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    return value;
}

std::optional<std::string> stringValue(const std::string& data) {
    clickhouse::WireReader r(data.data(), data.size());
    std::string value;
    // Both halves are needed: the read fails when the length prefix promises more bytes than there
    // are, and the remainder check refuses bytes after the string. A prefix of 3 followed by "GET"
    // gives "GET"; with one more byte behind it the result is nullopt.
    if (!r.String(value) || r.remaining() != 0) return std::nullopt;
    return value;
}

// Decodes the one-row block, or says what is wrong with it.
std::optional<StoredRow> decodeRow(const testsupport::ClientData& data, std::string& problem) {
    // This does not stop the decoding, so a row can come back together with a non-empty problem.
    // The trailing separator leaves room for a second complaint.
    if (!data.tableName.empty()) problem += "a table name in the row's Data packet; ";
    // Must come before the loop, which indexes columnData up to columnCount - 1.
    if (data.columns != columnCount || data.rows != 1) {
        problem += fmt::format("{} columns and {} rows", data.columns, data.rows);
        return std::nullopt;
    }
    // Names and types must match in order, not merely as a set, because the values below are
    // picked by position.
    for (std::size_t i = 0; i < columnCount; ++i) {
        if (data.columnData[i].name != tableColumns[i].name || data.columnData[i].type != tableColumns[i].type) {
            problem += fmt::format("column {} is {} {}", i, data.columnData[i].name, data.columnData[i].type);
            return std::nullopt;
        }
    }
    const auto ts = int64Value(data.columnData[0].data);
    const auto service = stringValue(data.columnData[1].data);
    const auto endpoint = stringValue(data.columnData[2].data);
    const auto status = int64Value(data.columnData[3].data);
    const auto response = int64Value(data.columnData[4].data);
    const auto method = stringValue(data.columnData[5].data);
    // These test whether a value was decoded, not what it is: a 0 or an empty string is a valid
    // value and passes.
    if (!ts || !service || !endpoint || !status || !response || !method) {
        problem += "a value that does not fill its column exactly";
        return std::nullopt;
    }
    return StoredRow{*ts, *service, *endpoint, *status, *response, *method};
}

}  // namespace

void PrintTo(const StoredRow& row, std::ostream* out) {
    *out << "{timestamp " << row.timestamp << ", service \"" << Printable(row.service) << "\", endpoint \""
         << Printable(row.endpoint) << "\", status_code " << row.statusCode << ", response_time " << row.responseTime
         << ", method \"" << Printable(row.method) << "\"}";
}

// Differs from headerPacket in the packet code, in a row count of 1 and in the values. Data goes
// column by column, so each value must directly follow its own column's description.
std::string RowPacket(const StoredRow& row) {
    std::string out;
    clickhouse::WireWriter w(out);
    w.VarUInt(clientData);
    w.String("");
    writeBlockInfo(w);
    w.VarUInt(columnCount);
    w.VarUInt(1);
    auto column = [&](std::size_t i) {
        w.String(tableColumns[i].name);
        w.String(tableColumns[i].type);
        w.Byte(0);
    };
    column(0);
    w.Fixed(row.timestamp);
    column(1);
    w.String(row.service);
    column(2);
    w.String(row.endpoint);
    column(3);
    w.Fixed(row.statusCode);
    column(4);
    w.Fixed(row.responseTime);
    column(5);
    w.String(row.method);
    return out;
}

// The explicit length is needed because the literal contains zero bytes: a string built from the
// bare pointer would end after the first byte. The layout is the one RowPacket starts with, with
// zero columns and zero rows.
std::string EmptyDataPacket() { return std::string("\x02\x00\x01\x00\x02\xff\xff\xff\xff\x00\x00\x00", 12); }

// The message repeats the exception's name in front and ends in a space and a line feed, so it
// exercises both the prefix removal and the trimming in ExceptionLine.
clickhouse::ServerException HelloRefusal() {
    clickhouse::ServerException e;
    e.code = 516;
    e.name = "DB::Exception";
    e.message = "DB::Exception: default: Authentication failed: password is incorrect, or there is no user with such name. \n";
    e.stackTrace = "0. DB::Exception::Exception(DB::Exception::MessageMasked&&, int, bool)\n1. DB::TCPHandler::receiveHello()";
    return e;
}

// Carries a nested exception, which ExceptionLine ignores: the expected line is made from the
// outer code, message and stack trace alone.
clickhouse::ServerException PingRefusal() {
    clickhouse::ServerException e;
    e.code = 210;
    e.name = "DB::NetException";
    e.message = "DB::NetException: the server is shutting down";
    e.stackTrace = "0. DB::TCPHandler::runImpl()";
    clickhouse::ServerException nested;
    nested.code = 1001;
    nested.name = "std::exception";
    nested.message = "nested cause that is never printed";
    nested.stackTrace = "nested stack";
    e.nested.push_back(nested);
    return e;
}

clickhouse::ServerException InsertRefusal() {
    clickhouse::ServerException e;
    e.code = 53;
    e.name = "DB::Exception";
    e.message = "DB::Exception: Type mismatch for column timestamp";
    e.stackTrace = "0. DB::NativeReader::read()";
    return e;
}

// For PingRefusal, the prefix "DB::NetException:" goes, then the space after it, which gives
// "Exception [210] the server is shutting down", a space, a line feed, the stack trace and a final
// line feed. The space before the first line feed belongs to the expected text.
std::string ExceptionLine(const clickhouse::ServerException& exception) {
    // The name's copy in front of the message goes, then surrounding white space.
    std::string message = exception.message;
    const std::string prefix = exception.name + ":";
    if (message.starts_with(prefix)) message.erase(0, prefix.size());
    const auto first = message.find_first_not_of(" \t\r\n");
    const auto last = message.find_last_not_of(" \t\r\n");
    // A message with nothing but white space has no first position, and substr would throw for
    // npos, so that case becomes an empty string.
    message = first == std::string::npos ? std::string() : message.substr(first, last - first + 1);
    return fmt::format("Exception [{}] {} \n{}\n", exception.code, message, exception.stackTrace);
}

// ---- the scripted database ----------------------------------------------------------

struct Database::Log {
    // Set before the server is created and not changed afterwards, which is why connections read
    // it without the mutex.
    DatabaseBehaviour behaviour;
    // Guards the counters and lists below, which connections write while a test reads them.
    mutable std::mutex mutex;
    std::size_t pings = 0;
    std::size_t statements = 0;
    std::vector<SeenInsert> inserts;
    std::vector<testsupport::ClientHello> hellos;

    void noteHello(testsupport::ClientHello hello) {
        std::lock_guard lock(mutex);
        hellos.push_back(std::move(hello));
    }
    void notePing() {
        std::lock_guard lock(mutex);
        ++pings;
    }
    void noteStatement() {
        std::lock_guard lock(mutex);
        ++statements;
    }
    void add(SeenInsert insert) {
        std::lock_guard lock(mutex);
        inserts.push_back(std::move(insert));
    }
};

namespace {

// The hello with its addendum, as a server of spokenRevision answers it.
awaitable<bool> greet(ServerSide& side, Database::Log& log) {
    std::optional<testsupport::ClientHello> hello = co_await side.ReadClientHello();
    if (!hello) co_return false;
    // Noted before the reply goes out, so a hello is on record even if the rest of the greeting
    // fails.
    log.noteHello(*hello);
    testsupport::HelloReply reply;
    reply.revision = spokenRevision;
    if (!co_await side.SendHello(reply)) co_return false;
    // The addendum has to be taken off the stream here, or the packet loop would read its bytes as
    // a packet code. Only its arrival counts; its content is dropped.
    std::optional<std::string> addendum = co_await side.ReadAddendum();
    co_return addendum.has_value();
}

// The log is taken by value so that the coroutine's frame owns a share of it across every
// suspension. A failed read or send ends the script for this connection.
awaitable<void> serveConnection(ServerSide& side, std::shared_ptr<Database::Log> log) {
    const DatabaseBehaviour behaviour = log->behaviour;
    if (behaviour == DatabaseBehaviour::refusesHello) {
        std::optional<testsupport::ClientHello> hello = co_await side.ReadClientHello();
        if (!hello) co_return;
        log->noteHello(*hello);
        if (!co_await side.SendException(HelloRefusal())) co_return;
        co_await side.Stall();
        co_return;
    }
    if (!co_await greet(side, *log)) co_return;
    // One connection may carry several pings and inserts in turn. The loop ends when no code can
    // be read, on a code other than ping or query, on a failed step or after a refusal or stall.
    for (;;) {
        std::optional<std::uint64_t> code = co_await side.ReadPacketCode();
        if (!code) co_return;
        if (*code == clientPing) {
            log->notePing();
            if (behaviour == DatabaseBehaviour::refusesPing) {
                if (co_await side.SendException(PingRefusal())) co_await side.Stall();
                co_return;
            }
            if (!co_await side.SendPong()) co_return;
            continue;
        }
        if (*code != clientQuery) co_return;
        std::optional<testsupport::ClientQuery> query = co_await side.ReadQueryBody(spokenRevision);
        if (!query) co_return;
        // Counted as soon as the query is read, before its data. Statements() can therefore run
        // ahead of Inserts(): a stalled insert adds one to the former and nothing to the latter.
        log->noteStatement();
        SeenInsert seen;
        seen.query = query->query;
        std::optional<testsupport::ClientData> first = co_await side.ReadData(spokenRevision);
        if (!first) co_return;
        seen.dataBeforeHeader = first->raw;
        if (behaviour == DatabaseBehaviour::stallsInserts) {
            co_await side.Stall();
            co_return;
        }
        // The client waits for this header before it sends the row, so reading the row first would
        // leave both sides waiting.
        if (!co_await side.Send(headerPacket())) co_return;
        std::optional<testsupport::ClientData> row = co_await side.ReadData(spokenRevision);
        if (!row) co_return;
        seen.rowPacket = row->raw;
        // A row that does not decode does not end the exchange: the reason goes into seen.problem,
        // and the raw packet is kept for a byte comparison.
        seen.row = decodeRow(*row, seen.problem);
        std::optional<testsupport::ClientData> last = co_await side.ReadData(spokenRevision);
        if (!last) co_return;
        seen.dataAfterRow = last->raw;
        // Recorded before the answer is sent, so once the service has its answer, the insert is
        // already visible in Inserts(). This holds for refused inserts too; exchanges that break
        // off earlier are not recorded.
        log->add(std::move(seen));
        if (behaviour == DatabaseBehaviour::refusesInserts) {
            if (co_await side.SendException(InsertRefusal())) co_await side.Stall();
            co_return;
        }
        if (!co_await side.SendEndOfStream()) co_return;
    }
}

}  // namespace

// The log must be complete before the server exists, since a connection may read it from then on.
// The handler captures its own shared pointer rather than this object.
Database::Database(DatabaseBehaviour behaviour) : log_(std::make_shared<Log>()) {
    log_->behaviour = behaviour;
    testsupport::ScriptedServerOptions options;
    options.port = databasePort;
    options.certificate = testsupport::TestCa::Trusted().Localhost();
    std::shared_ptr<Log> log = log_;
    server_ = std::make_unique<testsupport::ScriptedServer>(
        [log](ServerSide& side) { return serveConnection(side, log); }, options);
}

Database::~Database() = default;

bool Database::Listening() const { return server_->Listening(); }
std::string Database::Error() const { return server_->Error(); }
std::size_t Database::Connections() const { return server_->Accepted(); }

std::size_t Database::Pings() const {
    std::lock_guard lock(log_->mutex);
    return log_->pings;
}

std::size_t Database::Statements() const {
    std::lock_guard lock(log_->mutex);
    return log_->statements;
}

// Returns a copy made under the lock, so the caller can walk through it while connections go on
// adding.
std::vector<SeenInsert> Database::Inserts() const {
    std::lock_guard lock(log_->mutex);
    return log_->inserts;
}

std::vector<testsupport::ClientHello> Database::Hellos() const {
    std::lock_guard lock(log_->mutex);
    return log_->hellos;
}

// Polls every 5 ms against the steady clock, which changes to the system time do not affect. The
// count is tested before the deadline, so a limit of zero still succeeds when enough statements
// have arrived. Reaching the count does not mean that those inserts are complete.
bool Database::WaitForStatements(std::size_t count, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Statements() < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---- the service ---------------------------------------------------------------------

Service::Service() {
    // The variable points the service at the test CA, which issued the scripted database's
    // certificate. Construction only starts the process; WaitServing tells when it can take
    // requests.
    process_ = std::make_unique<e2e::Process>(
        e2e::ServiceBinary(), std::vector<std::string>{},
        std::vector<std::pair<std::string, std::string>>{{"SSL_CERT_FILE", testsupport::TestCa::Trusted().CaFile()}});
}

::testing::AssertionResult Service::WaitServing(std::chrono::milliseconds limit) {
    // Each of the two waits gets the full limit, so with the default of 60 s the call can take
    // about 120 s before it fails.
    if (!process_->WaitForStderr("Server started", limit)) {
        return ::testing::AssertionFailure() << "no \"Server started\"; stderr: " << Printable(Stderr());
    }
    if (!e2e::WaitForPort(servicePort, limit)) {
        return ::testing::AssertionFailure() << "nothing listens on " << servicePort
                                             << "; stderr: " << Printable(Stderr());
    }
    return ::testing::AssertionSuccess();
}

// ---- requests ------------------------------------------------------------------------

std::string CaseTarget(std::string_view name) { return fmt::format("{}?case={}", routePath, name); }

// Extra headers are pasted in as they are, so each must bring its own "\r\n". No body and an empty
// body differ: the first sends no length header, the second sends "Content-Length: 0". Without a
// body, `chunked` has no effect.
std::string Message(std::string_view method, std::string_view target, std::string_view extraHeaders,
                    std::optional<std::string_view> body, bool chunked, std::size_t chunkSize,
                    std::string_view version) {
    std::string out = fmt::format("{} {} {}\r\nHost: localhost\r\n{}", method, target, version, extraHeaders);
    if (!body) return out + "\r\n";
    if (!chunked) return out + fmt::format("Content-Length: {}\r\n\r\n", body->size()) + std::string(*body);
    out += "Transfer-Encoding: chunked\r\n\r\n";
    // The chunk size must be above zero for the loop to advance. A 10-byte body in chunks of 7
    // goes out as sizes 7 and 3, then the closing 0; sizes are hexadecimal, so a 16-byte chunk is
    // announced as "10".
    for (std::size_t at = 0; at < body->size(); at += chunkSize) {
        const std::string_view part = body->substr(at, chunkSize);
        out += fmt::format("{:x}\r\n", part.size());
        out += part;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

int FirstStatus(const std::string& bytes) {
    // The space after the code is part of the pattern: "HTTP/1.1 204 No Content" gives 204, but a
    // status line that ends right after the digits gives 0.
    static const std::regex statusLine(R"(^HTTP/1\.[01] ([0-9]{3}) )");
    std::smatch m;
    if (!std::regex_search(bytes, m, statusLine)) return 0;
    return std::stoi(m[1].str());
}

// ---- log lines -----------------------------------------------------------------------

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last line feed is left out: "a\nb" yields only "a\n". A caller that polls a
    // growing log thus never judges a half-written line.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start + 1));
    }
    return lines;
}

bool IsLogLine(const std::string& line, std::string* message) {
    static const std::regex header(
        R"(^[0-9]{4}/(0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] )");
    // Ten characters of date, a space, eight of time and another space.
    constexpr std::size_t headerSize = 20;
    // Guards the iterator arithmetic below, and leaves room for the line feed after the header. A
    // line of exactly 21 characters passes with an empty message.
    if (line.size() < headerSize + 1 || line.back() != '\n') return false;
    if (!std::regex_search(line.begin(), line.begin() + headerSize, header)) return false;
    if (message != nullptr) *message = line.substr(headerSize, line.size() - headerSize - 1);
    return true;
}

// Accepts one spelling per value: the unit must fit the size and fractions may not end in zero. So
// "1.5ms" and "1m30s" pass, while "1500ns", "1.50ms" and "90s" do not. Larger units keep their
// zero parts, as in "1h0m0s". The micro sign is matched as its two UTF-8 bytes.
bool IsDurationText(std::string_view text) {
    static const std::regex duration(
        "0s"
        "|[1-9][0-9]{0,2}ns"
        "|[1-9][0-9]{0,2}(\\.[0-9]{0,2}[1-9])?\xC2\xB5"
        "s"
        "|[1-9][0-9]{0,2}(\\.[0-9]{0,5}[1-9])?ms"
        "|[1-9][0-9]*h([0-9]|[1-5][0-9])m([0-9]|[1-5][0-9])(\\.[0-9]{0,8}[1-9])?s"
        "|([1-9]|[1-5][0-9])m([0-9]|[1-5][0-9])(\\.[0-9]{0,8}[1-9])?s"
        "|([1-9]|[1-5][0-9])(\\.[0-9]{0,8}[1-9])?s");
    return std::regex_match(text.begin(), text.end(), duration);
}

std::vector<std::string> AccessLines(const std::string& stderrText, std::string_view url) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(stderrText)) {
        std::string message;
        if (!IsLogLine(line, &message)) continue;
        // The whole first word is compared, so a URL ending in "case=a" does not pick up the line
        // of "case=ab". A message without a space is compared in full.
        if (message.substr(0, message.find(' ')) == url) found.push_back(line);
    }
    return found;
}

::testing::AssertionResult HasAccessLine(Service& service, std::string_view url, int status,
                                         std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> lines;
    // The line may appear only after the client has its reply, so its absence is not a failure
    // until the limit has passed.
    while ((lines = AccessLines(service.Stderr(), url)).empty()) {
        if (std::chrono::steady_clock::now() >= end) {
            return ::testing::AssertionFailure() << "no access line for " << url
                                                 << "; stderr: " << Printable(service.Stderr(), 2000);
        }
        std::this_thread::sleep_for(5ms);
    }
    if (lines.size() != 1) {
        return ::testing::AssertionFailure() << lines.size() << " access lines for " << url;
    }
    std::string message;
    // The result needs no check, because AccessLines returns only lines that already passed
    // IsLogLine.
    IsLogLine(lines[0], &message);
    // The closing space makes the status match as a whole number and leaves just the duration
    // behind it: "/x 200 1.5ms" is cut to "1.5ms".
    const std::string expectedStart = fmt::format("{} {} ", url, status);
    if (!message.starts_with(expectedStart)) {
        return ::testing::AssertionFailure() << "access line \"" << Printable(lines[0]) << "\", expected it to show "
                                             << status;
    }
    const std::string duration = message.substr(expectedStart.size());
    if (!IsDurationText(duration)) {
        return ::testing::AssertionFailure() << "access line \"" << Printable(lines[0])
                                             << "\" does not end in a duration text";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HasNoAccessLine(const std::string& stderrText, std::string_view url) {
    // Judges only the text it is given and does not wait, so the caller must take the stderr text
    // at a point where the line would already have been there.
    const std::vector<std::string> lines = AccessLines(stderrText, url);
    if (lines.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unexpected access line \"" << Printable(lines[0]) << "\"";
}

std::string Printable(std::string_view bytes, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The limit applies to the escaped output, not to the input: at 400, only 100 zero bytes
        // fit, as each becomes four characters. An escape is never cut in half, so the output may
        // pass the limit slightly before the note with the full size is added.
        if (out.size() >= limit) {
            out += fmt::format("... ({} bytes in all)", bytes.size());
            break;
        }
        // Where char is signed, bytes from 0x80 up would be negative and would not format as two
        // hex digits.
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Doubling the backslash keeps a literal backslash followed by "n" distinct from an
        // escaped line feed.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

}  // namespace servicetest
