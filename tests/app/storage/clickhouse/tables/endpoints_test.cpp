// The table writer through the process-wide handle: an empty handle, the exchange with
// a scripted server, a caller's cancellation, and the real (old) server whose empty
// header refuses the service's statement.

#include "app/storage/clickhouse/client.h"
#include "app/storage/clickhouse/tables/endpoints.h"
#include "tests/platform/clickhouse/insert_helpers.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/require_real_server.h"
#include "tests/support/test_pki.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::literals;
using clickhouse::awaitable;
using inserttest::Recorder;
using testsupport::ServerSide;

// A caller's executor of its own, as the HTTP server's would be.
class CallerThread {
public:
    // The members are initialised in the order of their declaration, so the context exists before
    // the guard and the thread use it. The guard keeps run() from returning while no work is
    // queued.
    CallerThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~CallerThread() {
        // The guard has to go before the join. With it still held, run() would not return and
        // join() would wait forever; work that is already queued is still finished.
        guard_.reset();
        thread_.join();
    }
    asio::io_context& Io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// The values differ from each other, so a column filled from the wrong field shows up in the
// comparison with sampleBlock. That block spells out this row, so a change here needs the same
// change there.
EndpointMetric sampleMetric() {
    EndpointMetric m;
    m.Timestamp = 1700000000;
    m.Service = "svc";
    m.Endpoint = "/api";
    m.StatusCode = 200;
    m.ResponseTime = 15;
    m.Method = "GET";
    return m;
}

// sampleMetric's row in the contract's columns, at the client's own revision.
const std::string sampleBlock = testsupport::Bytes(
    "02 00 01 00 02 ff ff ff ff 00 06 01"
    "09 74696d657374616d70 05 496e743634 00 00 f1 53 65 00 00 00 00"
    "07 73657276696365 06 537472696e67 00 03 737663"
    "08 656e64706f696e74 06 537472696e67 00 04 2f617069"
    "0b 7374617475735f636f6465 05 496e743634 00 c8 00 00 00 00 00 00 00"
    "0d 726573706f6e73655f74696d65 05 496e743634 00 0f 00 00 00 00 00 00 00"
    "06 6d6574686f64 06 537472696e67 00 03 474554");

class EndpointsWriterTest : public ::testing::Test {
protected:
    // The handle outlives the fixture. Without this reset the next test would start with a client
    // for a server that is gone.
    void TearDown() override { Connection.reset(); }

    clickhouse::Result<void> Add(EndpointMetric metric) {
        // The writer runs on the caller's thread while the test thread blocks in get(), which also
        // rethrows an exception from the coroutine. Calling this on the caller's own thread would
        // deadlock, as it would wait for itself.
        return asio::co_spawn(caller_.Io(), AddEndpointMetric(std::move(metric)), asio::use_future).get();
    }

    testsupport::ScopedCertFile trust_{testsupport::TestCa::Trusted().CaFile()};
    CallerThread caller_;
};

TEST_F(EndpointsWriterTest, EmptyHandleFailsAtOnce) {
    // The test depends on the handle being empty at the start, so it checks that before the call.
    ASSERT_EQ(Connection, nullptr);
    const clickhouse::Result<void> r = Add(sampleMetric());
    ASSERT_TRUE(r.has_error());
    EXPECT_TRUE(r.error().Is(clickhouse::Errc::emptyHandle)) << r.error().Message();
}

clickhouse::Settings scriptedSettings(const std::string& address) {
    // Starts from the service's own settings and replaces the address and the insert timeout, so
    // the remaining settings are the ones connect() works with.
    clickhouse::Settings s = connectSettings();
    s.addresses = {address};
    s.insertTimeout = 10s;
    return s;
}

// Takes the statement, answers with the contract's header once `answer` holds, records
// what comes and ends the stream.
testsupport::ScriptedServer::Script contractServer(Recorder& recorder, const std::atomic<bool>& answer) {
    // The script keeps references, so the recorder and the flag must outlive the server. The tests
    // declare both ahead of it, and locals are destroyed in reverse order.
    return [&recorder, &answer](ServerSide& side) -> awaitable<void> {
        if (!co_await side.Greet(clickhouse::clientRevision)) co_return;
        if (!co_await inserttest::TakeStatement(side, clickhouse::clientRevision, recorder)) co_return;
        // The mark tells the cancellation test that the statement has arrived; it looks for it as
        // "#statement".
        recorder.Note("statement");
        while (!answer.load()) co_await side.Sleep(5ms);
        if (!co_await side.Send(inserttest::HeaderPacket(clickhouse::clientRevision, inserttest::ContractColumns()))) {
            co_return;
        }
        // An insert sends its row block and then an empty block that ends the data, so two packets
        // are read before the stream is ended.
        for (int i = 0; i < 2; ++i) {
            std::optional<std::string> data = co_await inserttest::ReadDataPacket(side, clickhouse::clientRevision);
            if (!data) co_return;
            recorder.Add(*data);
        }
        // Sent only after both packets have arrived, so a successful insert means that the row
        // reached the server.
        co_await side.SendEndOfStream();
        co_await side.Stall();
    };
}

TEST_F(EndpointsWriterTest, StoresTheRecordAsOneRowInTheServersColumns) {
    Recorder recorder;
    // True from the start, so the script sends its header without waiting.
    const std::atomic<bool> answer{true};
    testsupport::ScriptedServer server(contractServer(recorder, answer));
    ASSERT_TRUE(server.Listening()) << server.Error();
    // The client is opened directly because Connect() would go to the fixed port and not to this
    // server's address.
    Connection = clickhouse::Client::Open(scriptedSettings(server.Address()));

    const clickhouse::Result<void> r = Add(sampleMetric());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const std::vector<std::string> packets = recorder.Packets();
    ASSERT_EQ(packets.size(), 5u);
    const std::string text = "INSERT INTO endpoints FORMAT Native";
    // The statement is 35 characters long, so its length prefix is the single byte 35. Building
    // the prefix from one character works for texts under 128 bytes; longer ones need more than
    // one length byte.
    EXPECT_TRUE(packets[0].ends_with(std::string(1, static_cast<char>(text.size())) + text + '\0'))
        << "the statement text, then the empty parameters";
    // The script's read loop adds the last two of the five entries, so index 3 is the first data
    // packet and index 4 the one that ends the data.
    EXPECT_TRUE(packets[3] == sampleBlock) << "the one-row block";
    EXPECT_EQ(Connection->Stats().idle, 1u);
}

TEST_F(EndpointsWriterTest, ACancelledCallerDoesNotStopTheInsert) {
    Recorder recorder;
    std::atomic<bool> answer{false};
    testsupport::ScriptedServer server(contractServer(recorder, answer));
    ASSERT_TRUE(server.Listening()) << server.Error();
    Connection = clickhouse::Client::Open(scriptedSettings(server.Address()));

    asio::cancellation_signal cancel;
    std::future<clickhouse::Result<void>> done = asio::co_spawn(
        caller_.Io(), AddEndpointMetric(sampleMetric()), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // The insert must be in flight before it is cancelled. The server has the statement by now but
    // withholds its header, so the writer cannot have finished.
    ASSERT_TRUE(testsupport::Eventually([&] { return recorder.Has("#statement"); }));
    // The signal belongs to the caller's executor.
    asio::post(caller_.Io(), [&] { cancel.emit(asio::cancellation_type::all); });
    // Posted to the same single thread after the cancellation, so it runs second: the server
    // answers only when the signal has already been emitted.
    asio::post(caller_.Io(), [&] { answer.store(true); });

    const clickhouse::Result<void> r = done.get();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    const std::vector<std::string> packets = recorder.Packets();
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_TRUE(packets[3] == sampleBlock) << "the row still reached the server";
}

TEST_F(EndpointsWriterTest, TheOldRealServerRefusesTheRowAtAppend) {
    std::optional<testsupport::RealServer> real;
    ASSERT_TRUE(testsupport::RequireRealServer(real));
    testsupport::ScopedCertFile trust(real->caFile);
    clickhouse::Settings settings = connectSettings();
    settings.addresses = {real->Address()};
    Connection = clickhouse::Client::Open(settings);

    // Its header for a statement without a column list has no columns, so the row's
    // six values meet none: the count error comes back unchanged and nothing is stored.
    const clickhouse::Result<void> r = Add(sampleMetric());
    ASSERT_TRUE(r.has_error());
    EXPECT_TRUE(r.error().Is(clickhouse::Errc::valueCountMismatch)) << r.error().Message();
    const clickhouse::PoolStats stats = Connection->Stats();
    EXPECT_EQ(stats.lent, 0u);
    // The connection is not returned to the pool after the failed insert. One was opened, and now
    // none is lent and none is idle.
    EXPECT_EQ(stats.idle, 0u);
    EXPECT_EQ(stats.opened, 1u);
}

}  // namespace
}  // namespace storage
