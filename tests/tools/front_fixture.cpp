/*
 * Lets a test run a front inside its own process and look at it from both sides. RealServer::Load
 * reads the environment once, and its values feed the front's options, the client settings and the
 * clickhouse-client calls. InProcessFront starts the front and reports the port it was given,
 * which a normal client or a RawClient then connects to. RawClient runs its coroutines on a thread
 * of its own while the test's call blocks for the result. The packet functions at the end only
 * build bytes, to be sent with RawClient::Write.
 */
#include "tests/tools/front_fixture.h"

#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/insert_packets.h"
#include "platform/clickhouse/packets.h"
#include "platform/clickhouse/protocol.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace fronttest {

namespace asio = boost::asio;
namespace ch = clickhouse;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

std::optional<RealServer> RealServer::Load(std::string* missing) {
    RealServer server;
    bool ok = true;
    // An empty variable counts as missing. `ok` is still true only at the first gap, so `missing`
    // keeps the first name even if later variables are absent too.
    auto get = [&](const char* name, std::string& out) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            if (ok && missing != nullptr) *missing = name;
            ok = false;
            return;
        }
        out = value;
    };
    get("CLICKHOUSE_DIR", server.dir);
    get("CLICKHOUSE_CA", server.ca);
    get("CLICKHOUSE_CLIENT_CONFIG", server.clientConfig);
    get("CLICKHOUSE_PLAIN_PORT", server.plainPort);
    get("CLICKHOUSE_SECURE_PORT", server.securePort);
    get("CLICKHOUSE_DATABASE", server.database);
    get("CLICKHOUSE_LOCKED_USER", server.lockedUser);
    get("CLICKHOUSE_LOCKED_PASSWORD", server.lockedPassword);
    if (!ok) return std::nullopt;
    return server;
}

// Port 0 asks the system for a free port, so the real one is known only after the front has bound
// it; InProcessFront reads it back from Endpoints().
front::Options FrontOptions(const RealServer& server) {
    front::Options options;
    options.listen = "127.0.0.1:0";
    options.certFile = server.dir + "/tls/server.crt";
    options.keyFile = server.dir + "/tls/server.key";
    options.upstream = "127.0.0.1:" + server.plainPort;
    options.handshakeTimeout = std::chrono::seconds(10);
    options.upstreamTimeout = std::chrono::seconds(30);
    options.receiveTimeout = std::chrono::seconds(30);
    return options;
}

InProcessFront::InProcessFront(front::Options options) {
    ch::Result<std::shared_ptr<front::Front>> started = front::Front::Start(io_, std::move(options));
    if (!started) {
        // A constructor cannot return an error, so the failure is recorded in the running test.
        // front_ then stays empty, port_ stays 0 and no thread starts, which the destructor copes
        // with.
        ADD_FAILURE() << "the front did not start: " << started.error().Message();
        return;
    }
    front_ = *started;
    port_ = front_->Endpoints().at(0).port();
    // The threads start after Start() has queued the accept loops. An io_context with no work
    // would let run() return at once.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Nothing stops io_ by force: run() returns on both threads when the front's work has drained, so
// Stop() must come before the joins. The joins must finish before io_ is destroyed.
InProcessFront::~InProcessFront() {
    if (front_) front_->Stop();
    for (std::thread& thread : threads_) thread.join();
}

// `server` supplies only the database name; `address` decides where the client connects, so the
// same settings can point at a front or at another port.
ch::Settings ClientSettings(const RealServer& server, const std::string& address, std::string user,
                            std::string password) {
    ch::Settings settings;
    settings.addresses = {address};
    settings.database = server.database;
    settings.user = std::move(user);
    settings.password = std::move(password);
    settings.dialTimeout = std::chrono::seconds(10);
    settings.helloTimeout = std::chrono::seconds(10);
    settings.insertTimeout = std::chrono::seconds(30);
    settings.readTimeout = std::chrono::seconds(30);
    settings.ioThreads = 1;
    return settings;
}

std::shared_ptr<ch::Client> OpenClient(const RealServer& server, ch::Settings settings) {
    // The client trusts OpenSSL's default file, read when it opens: the development CA.
    static const bool trusted = ::setenv("SSL_CERT_FILE", server.ca.c_str(), 1) == 0;
    EXPECT_TRUE(trusted);
    return ch::Client::Open(std::move(settings));
}

std::string QueryRealServer(const RealServer& server, const std::string& sql) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "FAILED: pipe";
    const std::string config = "--config-file=" + server.clientConfig;
    const pid_t pid = ::fork();
    // The child sends its standard output into the pipe and becomes clickhouse-client. No shell is
    // involved, so `sql` needs no quoting. If the exec fails, exit code 127 makes the parent
    // report a failure.
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        // With /dev/null as standard input, a client that reads its input meets the end at once
        // instead of taking the test's own.
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execlp("clickhouse-client", "clickhouse-client", config.c_str(), "--query", sql.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its write end, as read() reports the end only when no process holds
    // one open. Reading comes before waitpid(), because a child with more output than the pipe
    // holds would block and never exit.
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as failed too. Standard error is not captured, so the text
    // after "FAILED: " is whatever reached standard output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "FAILED: " + out;
    return out;
}

std::string UniqueMarker(const std::string& what) {
    // The counter separates calls within a process, and the salt separates processes that get the
    // same pid. The first call with "row" in process 500 gives front-test-row-500-0- and then the
    // salt in hex.
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    return fmt::format("front-test-{}-{}-{}-{:x}", what, ::getpid(), counter.fetch_add(1), salt);
}

// ---------------------------------------------------------------------------------------

RawClient::RawClient(const RealServer& server, std::uint16_t port)
    : strand_(asio::make_strand(io_)), tls_(asio::ssl::context::tls_client), port_(port) {
    boost::system::error_code ec;
    tls_.load_verify_file(server.ca, ec);
    EXPECT_FALSE(ec) << ec.message();
    tls_.set_verify_mode(asio::ssl::verify_peer, ec);
    stream_ = Stream::Create(ch::PacketStreamLimits{}, strand_, tls_);
    thread_ = std::thread([this] {
        // Between two calls io_ has nothing to do; the guard keeps run() from returning then, so
        // the thread is still there for the next sync().
        auto guard = asio::make_work_guard(io_);
        io_.run();
    });
}

RawClient::~RawClient() {
    asio::post(strand_, [this] { stream_->Close(); });
    // stop() makes run() return in spite of the guard. The join has to precede the destruction of
    // the members the thread uses.
    io_.stop();
    thread_.join();
}

// sync() blocks until the coroutine has finished, which is why the lambdas here and below may
// capture locals and parameters by reference. Calling these methods from the io_ thread would
// deadlock.
ch::Result<void> RawClient::Connect() {
    return sync([&]() -> asio::awaitable<ch::Result<void>> {
        auto& tlsStream = stream_->Transport();
        // One limit of 10 seconds covers the TCP connect and the TLS handshake together.
        stream_->SetDeadline(std::chrono::seconds(10), ch::Errc::dialTimeout);
        auto [connectError] = co_await tlsStream.next_layer().async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), as_tuple(use_awaitable));
        if (connectError) co_return ch::Error(connectError);
        tlsStream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
        auto [handshakeError] = co_await tlsStream.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
        stream_->ClearDeadline();
        if (handshakeError) co_return ch::Error(handshakeError);
        co_return ch::Result<void>{};
    });
}

// A refusal by the server is not an error result: it comes back as an answer whose code is that of
// an exception. Errors stand for a failed connection, a failed read or write, or a malformed
// packet.
ch::Result<RawClient::HelloAnswer> RawClient::Hello(std::uint64_t revision, const std::string& user,
                                                    const std::string& password, const std::string& database) {
    if (ch::Result<void> connected = Connect(); !connected) return connected.error();
    return sync([&]() -> asio::awaitable<ch::Result<HelloAnswer>> {
        stream_->SetDeadline(std::chrono::seconds(10), ch::Errc::helloTimeout);
        std::string packet;
        ch::WireWriter writer(packet);
        writer.VarUInt(ch::client_packet::hello);
        writer.String("front-test");
        writer.VarUInt(2);
        writer.VarUInt(36);
        writer.VarUInt(revision);
        // On the wire the database comes before user and password, although it is the last
        // parameter.
        writer.String(database);
        writer.String(user);
        writer.String(password);
        if (auto written = co_await stream_->Write(packet); !written) co_return written.error();
        ch::Result<HelloAnswer> answer = co_await stream_->ReadPacket([](ch::WireReader& reader) -> ch::Result<HelloAnswer> {
            HelloAnswer a;
            if (!reader.VarUInt(a.code)) return ch::Error(ch::Errc::malformedPacket);
            if (a.code == ch::server_packet::hello && !ch::ReadServerHello(reader, a.info)) {
                return ch::Error(ch::Errc::malformedPacket);
            }
            if (a.code == ch::server_packet::exception && !ch::ReadServerException(reader, a.exception)) {
                return ch::Error(ch::Errc::malformedPacket);
            }
            return a;
        });
        stream_->ClearDeadline();
        // From this revision on the client follows the server's hello with an addendum, here an
        // empty string, whose wire form is one zero byte. The explicit length 1 is needed because
        // a string_view made from "\0" alone would be empty.
        if (answer && answer->code == ch::server_packet::hello && revision >= ch::revision::withAddendum) {
            if (auto written = co_await stream_->Write(std::string_view("\0", 1)); !written) co_return written.error();
        }
        co_return answer;
    });
}

ch::Result<void> RawClient::Write(const std::string& bytes) {
    return sync([&]() -> asio::awaitable<ch::Result<void>> { co_return co_await stream_->Write(bytes); });
}

// The object does not remember the revision used in Hello(), so the caller passes it again; the
// layout of blocks and progress depends on it.
ch::Result<RawClient::Packet> RawClient::Read(std::uint64_t revision) {
    return sync([&]() -> asio::awaitable<ch::Result<Packet>> {
        stream_->SetDeadline(std::chrono::seconds(30), ch::Errc::readTimeout);
        ch::Result<Packet> packet = co_await stream_->ReadPacket([revision](ch::WireReader& reader) -> ch::Result<Packet> {
            Packet p;
            if (!reader.VarUInt(p.code)) return ch::Error(ch::Errc::malformedPacket);
            switch (p.code) {
                case ch::server_packet::exception:
                    if (!ch::ReadServerException(reader, p.exception)) return ch::Error(ch::Errc::malformedPacket);
                    return p;
                case ch::server_packet::tableColumns:
                    // Two strings follow the code; the first is dropped and the second is kept as
                    // the description.
                    if (!reader.SkipString() || !reader.String(p.description)) return ch::Error(ch::Errc::malformedPacket);
                    return p;
                case ch::server_packet::data:
                // Both packets carry a string and then a block, so they share this path. The
                // columns move to p.header and the row count is kept.
                case ch::server_packet::profileEvents: {
                    if (!reader.SkipString()) return ch::Error(ch::Errc::malformedPacket);
                    ch::Result<ch::columns::Block> block = ch::columns::ReadHeaderBlock(reader, revision);
                    if (!block) return block.error();
                    p.header = std::move(block->columns);
                    p.rows = block->rows;
                    return p;
                }
                // The numbers are read only to consume the packet's body; the test sees just the
                // code.
                case ch::server_packet::progress: {
                    ch::Progress progress;
                    if (!ch::ReadProgress(reader, revision, progress)) return ch::Error(ch::Errc::malformedPacket);
                    return p;
                }
                // Only the code is read here, which suits packets such as EndOfStream and Pong
                // that have no body.
                default: return p;
            }
        });
        stream_->ClearDeadline();
        co_return packet;
    });
}

// This consumes a packet if one arrives, and then answers false. A timeout also gives false, after
// up to 30 seconds, as only a closed connection counts.
bool RawClient::ClosedByServer() {
    ch::Result<Packet> packet = Read(ch::clientRevision);
    return !packet && packet.error().Is(ch::Errc::connectionClosed);
}

std::string QueryPacket(std::uint64_t revision, const std::string& text) {
    std::string packet;
    ch::WireWriter writer(packet);
    ch::WriteQuery(writer, revision, text, ch::ClientInfo{"127.0.0.1:1", "tester", "test-host", "front-test"});
    return packet;
}

// In the native protocol an empty block ends a series of blocks: the external tables after a
// query, or the rows of an insert.
std::string EmptyDataPacket() {
    std::string packet;
    ch::WireWriter writer(packet);
    ch::WriteEmptyData(writer);
    return packet;
}

std::string EndpointRowPacket(std::uint64_t revision, std::int64_t timestamp, const std::string& service) {
    std::string packet;
    ch::WireWriter writer(packet);
    ch::WriteDataPacketStart(writer);
    // The 6 and 1 must agree with what follows: six columns, each with one value. A column added
    // below needs the count raised as well.
    ch::columns::WriteBlockStart(writer, 6, 1);
    // Writes what precedes a column's values: name, type and, from the given revision on, a byte
    // where 0 means the default serialization. The caller must write the value right after it.
    auto column = [&](std::string_view name, std::string_view type) {
        writer.String(name);
        writer.String(type);
        if (revision >= ch::revision::withCustomSerialization) writer.Byte(0);
    };
    column("timestamp", "Int64");
    writer.Fixed(timestamp);
    column("service", "String");
    writer.String(service);
    column("endpoint", "String");
    writer.String("/raw");
    column("status_code", "Int64");
    // The explicit type gives the eight bytes that the declared Int64 takes; a plain literal would
    // be an int.
    writer.Fixed(std::int64_t{201});
    column("response_time", "Int64");
    writer.Fixed(std::int64_t{7});
    column("method", "String");
    writer.String("PUT");
    return packet;
}

}  // namespace fronttest
