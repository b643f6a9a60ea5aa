// One-row inserts: into the project's local ClickHouse over the native protocol (pooled
// TLS connections, batches with a column list) beside the same rows sent to that
// server's HTTP interface (JSONEachRow, one row per request, keep-alive), at 1 and 10
// concurrent callers; and the client's own CPU time per insert against a scripted
// server that answers at once (run in a child process, so only the client's CPU counts).

#include "platform/clickhouse/client.h"
#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/insert.h"
#include "platform/clickhouse/protocol.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::string_view table = "quorvane.endpoints";
constexpr std::string_view columnList = "(timestamp, service, endpoint, status_code, response_time, method)";
constexpr std::string_view benchService = "insert-bench";

// KEY=VALUE of the local server: the environment first, else its env file.
std::map<std::string, std::string> serverEnvironment() {
    std::map<std::string, std::string> values;
    std::ifstream file(std::string(QUORVANE_SOURCE_DIR) + "/build/clickhouse/env");
    for (std::string line; std::getline(file, line);) {
        // Only the first '=' splits, so A=b=c gives A the value b=c, and a line without one is
        // skipped. If the file cannot be opened the loop body never runs, and the environment
        // alone counts.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const char* key : {"CLICKHOUSE_CA", "CLICKHOUSE_SECURE_PORT", "CLICKHOUSE_HTTP_PORT"}) {
        // Assigned after the file was read, so a variable that is set replaces the file's value,
        // even with an empty one, which setting then reports as absent.
        if (const char* v = std::getenv(key)) values[key] = v;
    }
    return values;
}

const std::map<std::string, std::string>& environment() {
    // Built on first use. Benchmark threads may arrive here together; one of them initialises the
    // static while the others wait.
    static const std::map<std::string, std::string> values = serverEnvironment();
    return values;
}

std::optional<std::string> setting(const std::string& key) {
    auto it = environment().find(key);
    if (it == environment().end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Runs one whole insert as a coroutine on the client's executor and blocks the calling thread
// until it ends. Each caller therefore has one insert under way at a time, and a measured time
// includes the hand-over between threads.
clickhouse::Result<void> insertOne(const std::shared_ptr<clickhouse::Client>& client, std::string statement,
                                   std::int64_t n) {
    return asio::co_spawn(client->Executor(),
                          client->Run([statement = std::move(statement), n](std::shared_ptr<clickhouse::Client> c)
                                          -> clickhouse::awaitable<clickhouse::Result<void>> {
                              clickhouse::Result<clickhouse::InsertBatch> batch =
                                  co_await clickhouse::PrepareInsert(*c, statement);
                              if (!batch) co_return batch.error();
                              // The values carry no names, so their order must be that of
                              // columnList. n becomes the timestamp, the one value that differs
                              // between rows.
                              const clickhouse::Value row[] = {n, benchService, "/api/v1/bench"sv, std::int64_t{200},
                                                               std::int64_t{12}, "POST"sv};
                              if (clickhouse::Result<void> r = batch->Append(row); !r) co_return r.error();
                              co_return co_await batch->Send();
                          }),
                          asio::use_future)
        .get();
}

std::shared_ptr<clickhouse::Client> realServerClient() {
    // One client serves all benchmark threads, so ten callers share its pool. A null result is
    // kept as well, and later calls do not look at the settings again.
    static std::shared_ptr<clickhouse::Client> client = []() -> std::shared_ptr<clickhouse::Client> {
        const auto ca = setting("CLICKHOUSE_CA");
        const auto port = setting("CLICKHOUSE_SECURE_PORT");
        if (!ca || !port) return nullptr;
        ::setenv("SSL_CERT_FILE", ca->c_str(), 1);
        clickhouse::Settings settings;
        settings.addresses = {"localhost:" + *port};
        settings.database = "quorvane";
        settings.user = "default";
        return clickhouse::Client::Open(settings);
    }();
    return client;
}

void BM_NativeInsertRealServer(benchmark::State& state) {
    const std::shared_ptr<clickhouse::Client> client = realServerClient();
    if (!client) {
        state.SkipWithError("the local ClickHouse is not described (build/clickhouse/env)");
        return;
    }
    const std::string statement = fmt::format("INSERT INTO {} {} VALUES", table, columnList);
    // Each thread counts in its own range of a billion: thread 3 sends 3,000,000,001 first,
    // because n is incremented before use.
    std::int64_t n = state.thread_index() * 1'000'000'000LL;
    for (auto _ : state) {
        if (clickhouse::Result<void> r = insertOne(client, statement, ++n); !r) {
            state.SkipWithError(r.error().Message().c_str());
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is what counts here, since the calling thread mostly sleeps in get and its own
// CPU time would say little about an insert.
BENCHMARK(BM_NativeInsertRealServer)->Threads(1)->Threads(10)->UseRealTime()->MinTime(3);

void BM_HttpInsertRealServer(benchmark::State& state) {
    const auto port = setting("CLICKHOUSE_HTTP_PORT");
    if (!port) {
        state.SkipWithError("the local ClickHouse's HTTP port is not described");
        return;
    }
    // The context is never run: each call on the socket is synchronous. Every benchmark thread has
    // its own context and connection, so ten threads mean ten keep-alive connections.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(*port))}, ec);
    if (ec) {
        state.SkipWithError(ec.message().c_str());
        return;
    }
    // Turns off Nagle's algorithm, which could otherwise hold back a small write until earlier
    // data is acknowledged and so distort the latency.
    socket.set_option(asio::ip::tcp::no_delay(true));
    // The query travels in the URL, so its spaces are written as %20; fmt replaces only the braces
    // and leaves the percent signs alone.
    const std::string target =
        fmt::format("/?database=quorvane&query=INSERT%20INTO%20{}%20FORMAT%20JSONEachRow", table);
    boost::beast::flat_buffer buffer;
    // Starts half a billion above the native benchmark's range for the same thread: thread 3 sends
    // 3,500,000,001 first, so the two stay apart for the first 500 million rows.
    std::int64_t n = 500'000'000LL + state.thread_index() * 1'000'000'000LL;
    for (auto _ : state) {
        http::request<http::string_body> request(http::verb::post, target, 11);
        request.set(http::field::host, "127.0.0.1");
        request.keep_alive(true);
        // Doubled braces come out of fmt as single ones, which gives the JSON object its own pair.
        request.body() = fmt::format(
            R"({{"timestamp":{},"service":"{}","endpoint":"/api/v1/bench","status_code":200,"response_time":12,"method":"POST"}})",
            ++n, benchService);
        // Sets Content-Length from the body, so it must come after the body is filled.
        request.prepare_payload();
        http::write(socket, request, ec);
        http::response<http::string_body> response;
        // The response is read to its end before the next request uses the connection. The buffer
        // lives outside the loop because a read may take in more bytes than one response needs.
        if (!ec) http::read(socket, buffer, response, ec);
        if (ec || response.result() != http::status::ok) {
            state.SkipWithError(ec ? ec.message().c_str() : response.body().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpInsertRealServer)->Threads(1)->Threads(10)->UseRealTime()->MinTime(3);

// The scripted server's port, in a child process started before any thread exists.
std::atomic<int> scriptedPort{0};
// Stays -1 when no child was started; main signals only a positive pid.
pid_t scriptedChild = -1;

void startScriptedServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string header = [] {
            std::string out;
            clickhouse::WireWriter w(out);
            w.VarUInt(clickhouse::server_packet::data);
            w.String("");
            // The block announces six columns and no rows. The 6 must agree with the number of
            // name and type pairs written below, or the client would misread the block.
            clickhouse::columns::WriteBlockStart(w, 6, 0);
            for (const auto& [name, type] : std::initializer_list<std::pair<const char*, const char*>>{
                     {"timestamp", "Int64"}, {"service", "String"}, {"endpoint", "String"},
                     {"status_code", "Int64"}, {"response_time", "Int64"}, {"method", "String"}}) {
                w.String(name);
                w.String(type);
                w.Byte(0);
            }
            return out;
        }();
        // The script for one connection: greet once, then answer inserts until a step fails.
        // header is captured by reference, which holds because the child never leaves this block.
        testsupport::ScriptedServer server([&header](testsupport::ServerSide& side) -> asio::awaitable<void> {
            if (!co_await side.Greet(clickhouse::clientRevision)) co_return;
            const std::uint64_t revision = clickhouse::clientRevision;
            for (;;) {
                if (!co_await side.ReadQuery(revision)) co_return;
                if (!co_await side.ReadData(revision)) co_return;
                if (!co_await side.Send(header)) co_return;
                // Two data packets follow the header: the block with the row, then the empty block
                // that ends the insert.
                if (!co_await side.ReadData(revision) || !co_await side.ReadData(revision)) co_return;
                if (!co_await side.SendEndOfStream()) co_return;
            }
        });
        // A port of 0 tells the parent that the server is not listening, and the CPU benchmark
        // then skips itself.
        const int port = server.Listening() ? server.Port() : 0;
        [[maybe_unused]] ssize_t w = ::write(fds[1], &port, sizeof port);
        ::close(fds[1]);
        // The child must not return into main, where it would run the benchmarks too. It waits
        // here until the parent's SIGTERM.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    int port = 0;
    // Blocks until the child reports its port. The parent closed its own write end first, so a
    // child that dies early gives end of file instead of an endless wait, and scriptedPort stays
    // 0. A failed fork ends the same way.
    if (::read(fds[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) scriptedPort = port;
    ::close(fds[0]);
    scriptedChild = child;
}

// CPU time of all threads of this process, which is needed because the client's work runs on its
// executor and not on the calling thread. The scripted server is another process and is not
// included.
double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_NativeInsertClientCpu(benchmark::State& state) {
    if (scriptedPort == 0) {
        state.SkipWithError("the scripted server did not start");
        return;
    }
    ::setenv("SSL_CERT_FILE", testsupport::TestCa::Trusted().CaFile().c_str(), 1);
    clickhouse::Settings settings;
    settings.addresses = {fmt::format("localhost:{}", scriptedPort.load())};
    settings.database = "quorvane";
    settings.user = "default";
    std::shared_ptr<clickhouse::Client> client = clickhouse::Client::Open(settings);
    // The first insert opens the connection; the measured ones reuse it.
    if (!insertOne(client, "INSERT INTO endpoints", 0)) {
        state.SkipWithError("the scripted server refused the insert");
        return;
    }
    // Taken after the first insert, so opening the connection and its TLS handshake are not
    // counted.
    const double cpuBefore = processCpuSeconds();
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!insertOne(client, "INSERT INTO endpoints", ++n)) {
            state.SkipWithError("insert failed");
            break;
        }
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    // Seconds become microseconds per insert: 0.5 s of CPU over 10,000 inserts gives 50. The
    // calling thread's share of the work is included.
    state.counters["client_cpu_us_per_insert"] = cpu * 1e6 / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeInsertClientCpu)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    // The test CA is made before the fork, so that both sides share it.
    (void)testsupport::TestCa::Trusted();
    // Must come before the benchmarks start their threads, because a forked child keeps only the
    // thread that called fork.
    startScriptedServer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The test matters: kill with pid -1 would signal every process this user may signal. waitpid
    // then reaps the child.
    if (scriptedChild > 0) {
        ::kill(scriptedChild, SIGTERM);
        ::waitpid(scriptedChild, nullptr, 0);
    }
    return 0;
}
