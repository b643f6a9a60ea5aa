/*
 * Builds the surroundings for the end-to-end tests: it runs the real ClickHouse server's scripts
 * and client, starts the front and the service as child processes, posts measurements over HTTP
 * and reads the stored rows back. RealDatabase::FromEnvironment supplies the paths and ports that
 * the rest works with. Queries and scripts go through RunCommand, and their failures come back as
 * assertion results carrying the error output. FrontAndService brings the parts up in the order
 * they depend on each other: server, free ports, front, service. It takes the last two down in
 * reverse.
 */
#include "tests/e2e/database_fixture.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

namespace dbtest {

namespace fs = std::filesystem;

// Reads all the variables even after one has failed, but reports just the first problem through
// missing, which may be null. Any failure discards the whole result.
std::optional<RealDatabase> RealDatabase::FromEnvironment(std::string* missing) {
    RealDatabase db;
    bool ok = true;
    auto get = [&](const char* name) -> std::string {
        const char* value = std::getenv(name);
        // A variable set to nothing counts as unset.
        if (value == nullptr || *value == '\0') {
            if (ok && missing != nullptr) *missing = name;
            ok = false;
            return {};
        }
        return value;
    };
    auto port = [&](const char* name) -> std::uint16_t {
        const std::string text = get(name);
        const long value = std::strtol(text.c_str(), nullptr, 10);
        // Text without leading digits converts to 0 and is refused by the same range test, as is
        // 65536. Testing ok first keeps an earlier variable's name from being overwritten.
        if (ok && (value <= 0 || value > 65535)) {
            if (missing != nullptr) *missing = std::string(name) + " (not a port)";
            ok = false;
        }
        return static_cast<std::uint16_t>(value);
    };
    db.dir = get("CLICKHOUSE_DIR");
    db.caFile = get("CLICKHOUSE_CA");
    db.clientConfig = get("CLICKHOUSE_CLIENT_CONFIG");
    db.securePort = port("CLICKHOUSE_SECURE_PORT");
    db.plainPort = port("CLICKHOUSE_PLAIN_PORT");
    if (!ok) return std::nullopt;
    return db;
}

// An empty status in the result means the command did not exit within the limit.
CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds limit) {
    CommandResult result;
    e2e::Process process(path, args, env);
    result.status = process.WaitExit(limit);
    // A command that outlasts the limit is stopped before its output is collected, so the caller
    // still gets what it wrote up to then for the failure message.
    if (!result.status) process.Stop();
    result.out = process.Stdout();
    result.err = process.Stderr();
    return result;
}

// Searches PATH from front to back and takes the first executable match. The fallback in /usr/bin
// is not checked for existence, so a missing program shows up when it is run.
std::string FindProgram(std::string_view name) {
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            // With no colon left, the length is npos and the whole remainder is the last
            // directory. "/opt/bin::/usr/bin" gives "/opt/bin", an empty entry that is skipped,
            // and "/usr/bin".
            const std::string_view dir = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
            if (dir.empty()) continue;
            const fs::path candidate = fs::path(dir) / name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
    }
    return (fs::path("/usr/bin") / name).string();
}

// Found relative to the service binary: for a service at /build/app this is
// /build/tools/clickhouse-front.
std::string FrontBinary() {
    return (fs::path(e2e::ServiceBinary()).parent_path() / "tools" / "clickhouse-front").string();
}

// Relies on the path the compiler was given for this source, so the source tree must still be
// reachable there when the tests run.
std::string ScriptsDir() {
    // This file lies in tests/e2e of the repository.
    return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts").string();
}

// ---- the real server ---------------------------------------------------------------

::testing::AssertionResult Query(const RealDatabase& db, const std::string& sql, std::string* out) {
    const CommandResult r =
        RunCommand(FindProgram("clickhouse-client"), {"--config-file=" + db.clientConfig, "-q", sql}, {}, 60s);
    // A timeout and a non-zero exit both fail. The statement is cut to 300 characters to keep the
    // message readable, and out is left untouched on failure.
    if (!r.status || *r.status != 0) {
        return ::testing::AssertionFailure() << "clickhouse-client -q \"" << sql.substr(0, 300) << "\" ended with "
                                             << (r.status ? std::to_string(*r.status) : "no exit") << ": " << r.err;
    }
    if (out != nullptr) *out = r.out;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult QueryRows(const RealDatabase& db, const std::string& sql,
                                     std::vector<std::vector<std::string>>* rows) {
    std::string out;
    if (auto ok = Query(db, sql, &out); !ok) return ok;
    rows->clear();
    std::size_t start = 0;
    // The loop ends once start passes the last newline, so a closing newline adds no empty row. A
    // blank line in between would give a row with one empty field.
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::vector<std::string> fields;
        std::size_t fieldStart = start;
        for (;;) {
            const std::size_t tab = out.find('\t', fieldStart);
            // A tab beyond the line's end belongs to a later row. In "1\ta\n2\tb\n" the first line
            // ends at 3; the tab at 1 closes "1", the next tab is at 5, so "a" is the last field
            // and the next row starts at 4.
            if (tab == std::string::npos || tab > end) {
                fields.push_back(out.substr(fieldStart, end - fieldStart));
                break;
            }
            fields.push_back(out.substr(fieldStart, tab - fieldStart));
            fieldStart = tab + 1;
        }
        rows->push_back(std::move(fields));
        start = end + 1;
    }
    return ::testing::AssertionSuccess();
}

namespace {

// Empty input gives an empty string, not a failure, so an empty column reads back as such. An odd
// length is refused.
std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair(hex.substr(i, 2));
        char* end = nullptr;
        const long value = std::strtol(pair.c_str(), &end, 16);
        // The conversion must use up both characters: "4G" stops after the first and is refused.
        if (end != pair.c_str() + 2) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

std::optional<std::int64_t> toInt64(const std::string& text) {
    // The conversion sets errno on overflow but does not clear it on success, so an old error
    // would otherwise be taken for a new one.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text has to be a number, so "12a" is refused. Empty text needs its own test, since
    // there the end pointer matches the end of the text.
    if (errno != 0 || text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// Makes arbitrary bytes fit for a failure message. The limit counts input bytes, so the escaped
// text can be longer; when something is cut, the full size is appended.
std::string printable(std::string_view bytes, std::size_t limit = 120) {
    std::string out;
    for (const char c : bytes.substr(0, limit)) {
        const auto u = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so a \x0a in the output stands for a newline byte and
        // not for those four characters in the data.
        if (u >= 0x20 && u < 0x7F && u != '\\') {
            out.push_back(c);
        } else {
            out += fmt::format("\\x{:02x}", u);
        }
    }
    if (bytes.size() > limit) out += fmt::format("...({} bytes)", bytes.size());
    return out;
}

}  // namespace

// GoogleTest finds this through the namespace of Row and uses it to show rows in failed
// comparisons.
void PrintTo(const Row& row, std::ostream* out) {
    *out << "{" << row.timestamp << ", \"" << printable(row.service) << "\", \"" << printable(row.endpoint) << "\", "
         << row.statusCode << ", " << row.responseTime << ", \"" << printable(row.method) << "\"}";
}

::testing::AssertionResult ReadRows(const RealDatabase& db, const std::string& where, std::vector<Row>* rows) {
    std::vector<std::vector<std::string>> fields;
    // The text columns travel as hex because QueryRows splits on tabs and newlines and undoes no
    // TSV escapes; this way such bytes in a value arrive intact. The condition is put into the
    // statement as it stands.
    if (auto ok = QueryRows(db,
                            "SELECT timestamp, hex(service), hex(endpoint), status_code, response_time, hex(method) "
                            "FROM quorvane.endpoints WHERE " +
                                where + " FORMAT TSV",
                            &fields);
        !ok) {
        return ok;
    }
    rows->clear();
    for (const auto& f : fields) {
        Row row;
        std::optional<std::int64_t> ts, status, time;
        std::optional<std::string> service, endpoint, method;
        // The count is checked before any field is indexed. A row of another width leaves the
        // values empty and ends in the failure below.
        if (f.size() == 6) {
            ts = toInt64(f[0]);
            service = fromHex(f[1]);
            endpoint = fromHex(f[2]);
            status = toInt64(f[3]);
            time = toInt64(f[4]);
            method = fromHex(f[5]);
        }
        if (!ts || !service || !endpoint || !status || !time || !method) {
            std::string text;
            for (const std::string& field : f) text += (text.empty() ? "" : "\t") + field;
            return ::testing::AssertionFailure() << "a row that does not read: " << printable(text);
        }
        rows->push_back(Row{*ts, *service, *endpoint, *status, *time, *method});
    }
    // The statement asks for no order, so the rows are sorted here to make comparison with a
    // sorted expectation repeatable.
    std::sort(rows->begin(), rows->end());
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult CountRows(const RealDatabase& db, const std::string& where, std::uint64_t* count) {
    std::string out;
    if (auto ok = Query(db, "SELECT count() FROM quorvane.endpoints WHERE " + where + " FORMAT TSV", &out); !ok) {
        return ok;
    }
    // The answer ends in a newline, as in "42\n", which toInt64 would refuse, so the text is cut
    // there first.
    const auto value = toInt64(out.substr(0, out.find('\n')));
    if (!value || *value < 0) return ::testing::AssertionFailure() << "count() gave '" << out << "'";
    *count = static_cast<std::uint64_t>(*value);
    return ::testing::AssertionSuccess();
}

namespace {

::testing::AssertionResult runScript(const RealDatabase& db, const std::string& name) {
    // Set to empty so that the start script never puts a front of its own on 9440.
    // A table of many parts (each insert makes one) can take the server many seconds
    // to load at start: more than the script's default wait.
    const CommandResult r = RunCommand(ScriptsDir() + "/" + name, {db.dir},
                                       {{"CLICKHOUSE_FRONT_BINARY", ""}, {"CH_START_TIMEOUT", "120"}}, 300s);
    if (!r.status || *r.status != 0) {
        return ::testing::AssertionFailure() << name << " " << db.dir << " ended with "
                                             << (r.status ? std::to_string(*r.status) : "no exit") << ": " << r.err;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult StopServer(const RealDatabase& db) { return runScript(db, "clickhouse-stop"); }
::testing::AssertionResult StartServer(const RealDatabase& db) { return runScript(db, "clickhouse-start"); }

// The process id and the time in microseconds keep the rows of one run apart from those left by
// earlier runs. The added characters need no escaping in SQL or JSON; the same is expected of the
// caller's part.
std::string RunMarker(std::string_view what) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return fmt::format("e2edb-{}-{}-{}", what, getpid(),
                       std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// ---- the processes -------------------------------------------------------------------

::testing::AssertionResult WaitForFreePorts(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Both ports are probed before deciding, so the failure text can name both. The probe
        // comes ahead of the deadline test, which gives even a zero limit one look.
        const bool service = PortTaken(servicePort);
        const bool database = PortTaken(databasePort);
        if (!service && !database) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= end) {
            // The port numbers in this text are written out by hand and have to follow servicePort
            // and databasePort if those change.
            return ::testing::AssertionFailure()
                   << "still taken after " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                   << " s:" << (service ? " 1239" : "") << (database ? " 9440" : "")
                   << " (another run of the serial tests, or a running service?)";
        }
        std::this_thread::sleep_for(1s);
    }
}

// Listens where the service expects its database and passes traffic on to the server's plain port.
// The constructor does not wait; WaitListening has to succeed before the service is started,
// because the service logs in at start-up.
Front::Front(const RealDatabase& db) {
    process_ = std::make_unique<e2e::Process>(
        FrontBinary(),
        std::vector<std::string>{"--dir", db.dir, "--listen", fmt::format("localhost:{}", databasePort), "--upstream",
                                 fmt::format("127.0.0.1:{}", db.plainPort)},
        std::vector<std::pair<std::string, std::string>>{});
}

::testing::AssertionResult Front::WaitListening(std::chrono::milliseconds limit) {
    // A process that could not be started is reported at once instead of after the full wait.
    if (process_->Pid() < 0) return ::testing::AssertionFailure() << "the front did not start (" << FrontBinary() << ")";
    if (!process_->WaitForStdout("listening on", limit)) {
        return ::testing::AssertionFailure() << "the front did not listen; stdout: " << process_->Stdout()
                                             << "stderr: " << Tail(process_->Stderr());
    }
    return ::testing::AssertionSuccess();
}

// The password goes in through the environment, so a test can bring about a refused login by
// passing a wrong one. SSL_CERT_FILE is the variable OpenSSL reads for its default CA file; here
// it names the test server's CA.
Service::Service(const RealDatabase& db, std::string password) {
    process_ = std::make_unique<e2e::Process>(
        e2e::ServiceBinary(), std::vector<std::string>{},
        std::vector<std::pair<std::string, std::string>>{{"SSL_CERT_FILE", db.caFile},
                                                         {"CLICKHOUSE_PASSWORD", std::move(password)}});
}

::testing::AssertionResult Service::WaitServing(std::chrono::milliseconds limit) {
    if (process_->Pid() < 0) return ::testing::AssertionFailure() << "the service did not start";
    // The port is tried only after the log line has appeared, and that wait has its own 30 s on
    // top of the limit.
    if (!process_->WaitForStderr("Server started", limit) || !e2e::WaitForPort(servicePort, 30s)) {
        return ::testing::AssertionFailure() << "the service is not serving; stdout: " << Tail(Stdout())
                                             << "stderr: " << Tail(Stderr());
    }
    return ::testing::AssertionSuccess();
}

// Steps back one newline per wanted line, after skipping a closing newline so that it does not
// count as a line. For "a\nb\nc\n" and two lines, pos goes from 5 to 3 to 1, and the result starts
// at 2: "b\nc\n".
std::string Tail(const std::string& text, std::size_t lines) {
    std::size_t pos = text.size();
    if (pos > 0 && text[pos - 1] == '\n') --pos;
    for (std::size_t n = 0; n < lines && pos > 0; ++n) {
        const std::size_t nl = text.rfind('\n', pos - 1);
        // Fewer lines than asked for: the text is returned whole.
        if (nl == std::string::npos) return text;
        pos = nl;
    }
    return text.substr(pos == 0 ? 0 : pos + 1);
}

// ---- HTTP over the wire ------------------------------------------------------------

std::string RouteRequest(std::string_view body, std::string_view extraHeaders) {
    // Extra headers stand directly before the blank line, so each must bring its own \r\n; with
    // none, the blank line follows Content-Length. The body comes last, which lets a test cut it
    // off by its size to get the head alone.
    return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\n{}\r\n{}",
                       routeTarget, body.size(), extraHeaders, body);
}

// The chunk size must be above zero, or the loop would not advance through a body. Sizes are
// written in hexadecimal: 20 bytes in chunks of 16 go out as "10" and "4", followed by the closing
// "0". An empty body is that closing chunk alone.
std::string ChunkedRouteRequest(std::string_view body, std::size_t chunkSize) {
    std::string message = fmt::format(
        "POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
        routeTarget);
    for (std::size_t off = 0; off < body.size(); off += chunkSize) {
        const std::string_view chunk = body.substr(off, chunkSize);
        message += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    }
    message += "0\r\n\r\n";
    return message;
}

// The strings are inserted without JSON escaping, so a quote or backslash in them must already be
// escaped by the caller. Doubled braces are fmt's way of writing single ones.
std::string MeasurementJson(std::int64_t timestamp, std::string_view service, std::string_view endpoint,
                            std::int64_t statusCode, std::int64_t responseTime, std::string_view method) {
    return fmt::format(
        R"({{"timestamp":{},"service":"{}","endpoint":"{}","status_code":{},"response_time":{},"method":"{}"}})",
        timestamp, service, endpoint, statusCode, responseTime, method);
}

// Reuses the open connection and opens a new one when there is none. A failed send or a missing
// reply returns 0 and drops the connection, so the next call starts afresh. The measurement itself
// is not sent again: it may have been stored already, and a repeat could add a second row.
int Sender::Post(std::string_view body) {
    if (!connection_ || !connection_->connected()) connection_.emplace(servicePort);
    if (!connection_->Send(RouteRequest(body))) {
        connection_.reset();
        return 0;
    }
    const std::optional<e2e::Reply> reply = connection_->Read();
    if (!reply) {
        connection_.reset();
        return 0;
    }
    // After this header the server closes its side, so keeping the connection would make the next
    // post fail.
    if (reply->get("connection") == "close") connection_.reset();
    return reply->status;
}

// ---- figures -------------------------------------------------------------------------

std::string Percentiles(std::vector<std::chrono::nanoseconds> samples) {
    // Without samples, the index arithmetic below would wrap around and there would be no maximum
    // to read.
    if (samples.empty()) return "n=0";
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        // Nearest rank: q times n is rounded up by adding just under one and truncating, so a
        // whole product stays as it is. Of 10 samples, p50 gives rank 5 and index 4, while p99
        // turns 9.9 into rank 10 and index 9.
        const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size()) + 0.999999);
        const std::size_t index = std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1);
        return std::chrono::duration<double, std::milli>(samples[index]).count();
    };
    return fmt::format("n={} p50={:.2f}ms p90={:.2f}ms p99={:.2f}ms max={:.2f}ms", samples.size(), at(0.50), at(0.90),
                       at(0.99), at(1.0));
}

::testing::AssertionResult RaiseFileLimit(rlim_t want) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return ::testing::AssertionFailure() << "getrlimit: " << std::strerror(errno);
    // A limit that is already high enough is left alone, so this does not lower it.
    if (limit.rlim_cur >= want) return ::testing::AssertionSuccess();
    // The soft limit may not exceed the hard one, so a hard limit that is too low has to rise in
    // the same call.
    if (limit.rlim_max < want) {
        limit.rlim_max = want;  // possible only with the privilege for it
    }
    limit.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return ::testing::AssertionFailure() << "cannot raise the open-file limit to " << want << ": "
                                             << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// ---- the usual set-up ----------------------------------------------------------------

void FrontAndService::SetUp() {
    std::string missing;
    const std::optional<RealDatabase> db = RealDatabase::FromEnvironment(&missing);
    ASSERT_TRUE(db.has_value()) << missing << " is not set: run the tests through scripts/run-tests";
    db_ = *db;
    ASSERT_FALSE(e2e::ServiceBinary().empty()) << "QUORVANE_BINARY is not set";
    // A run that stopped the server and failed before it was back must not fail the rest.
    ASSERT_TRUE(StartServer(db_));
    // A leftover process on either port could answer in place of the ones started below.
    ASSERT_TRUE(WaitForFreePorts());
    BeforeStart();
    // An ASSERT in BeforeStart returns from that method alone, so the failure has to be looked for
    // here to stop the set-up.
    if (HasFatalFailure()) return;
    front_ = std::make_unique<Front>(db_);
    ASSERT_TRUE(front_->WaitListening());
    service_ = std::make_unique<Service>(db_);
    ASSERT_TRUE(service_->WaitServing());
    // The service prints a refused login on stdout and goes on serving, so being reachable does
    // not prove that it got through to the database.
    ASSERT_EQ(service_->Stdout(), "") << "the start-up login through the front failed";
}

void FrontAndService::TearDown() {
    // The output is held by the process objects, so it has to be printed before they are reset.
    // Either may be missing if the set-up stopped early.
    if (HasFailure()) {
        if (service_) {
            std::cerr << "service stdout:\n" << Tail(service_->Stdout()) << "service stderr (last lines):\n"
                      << Tail(service_->Stderr());
        }
        if (front_) std::cerr << "front stderr (last lines):\n" << Tail(front_->Process().Stderr());
    }
    // The service goes first, so it does not lose its database connection while still running.
    service_.reset();
    front_.reset();
}

}  // namespace dbtest
