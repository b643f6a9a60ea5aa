/*
 * Carries one client connection from TLS handshake to close, speaking the native protocol to the
 * client and running its inserts over a connection of its own to the real server. run() calls
 * greet(), which logs the client in on both sides, then serve(), which takes packets until one
 * ends the session; a query goes through handleQuery() to insert(). The steps of a query pass a
 * bool back up: true lets serve() read the next packet, false makes run() close both connections.
 * The first reason given to end() stays in ending_ for the closing log line.
 */
#include "tools/clickhouse-front/session.h"

#include "platform/clickhouse/insert_packets.h"
#include "platform/clickhouse/protocol.h"
#include "platform/clickhouse/server/raw_block.h"
#include "tools/clickhouse-front/front.h"
#include "tools/clickhouse-front/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace front {

namespace asio = boost::asio;
namespace ch = clickhouse;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Runs a decoder on a copy of the reader, so that bytes which can never be a valid
// packet come back as an error with nothing consumed, instead of closing the
// transport at once: the session can still tell the client why before it closes.
template <class F>
auto guarded(ch::WireReader& reader, F decode) -> std::invoke_result_t<F&, ch::WireReader&> {
    ch::WireReader attempt = reader;
    auto result = decode(attempt);
    if (attempt.Status() == ch::ReadStatus::malformed) {
        return ch::Error(ch::Errc::malformedPacket, "a packet that cannot be read");
    }
    // Moves the real reader past what was decoded. A result with any status but malformed comes
    // this way, so the caller finds that status on its own reader.
    reader = attempt;
    return result;
}

// An empty name marks a code not listed here, which unexpectedPacket() words differently.
std::string_view clientPacketName(std::uint64_t code) {
    switch (code) {
        case ch::client_packet::hello: return "Hello";
        case ch::client_packet::query: return "Query";
        case ch::client_packet::data: return "Data";
        case ch::client_packet::cancel: return "Cancel";
        case ch::client_packet::ping: return "Ping";
        default: return "";
    }
}

// Code 99 between queries gives 'Unknown packet 99 from client between queries', a ping in place
// of the hello 'Unexpected packet Ping received from client instead of Hello'. `where` has to read
// on from the word 'client'.
std::string unexpectedPacket(std::uint64_t code, std::string_view where) {
    const std::string_view name = clientPacketName(code);
    if (name.empty()) return fmt::format("Unknown packet {} from client {}", code, where);
    return fmt::format("Unexpected packet {} received from client {}", name, where);
}

// The client's first packet: its hello, or the code of whatever came instead.
struct Greeting {
    std::uint64_t code = 0;
    ch::ClientHello hello;
};

// Another packet than a hello still counts as a success, with its body unread, so that greet() can
// name it in its refusal.
ch::Result<Greeting> decodeGreeting(ch::WireReader& reader) {
    Greeting greeting;
    if (!reader.VarUInt(greeting.code)) return ch::Error(ch::Errc::malformedPacket);
    if (greeting.code != ch::client_packet::hello) return greeting;
    if (!ch::ReadClientHello(reader, greeting.hello)) return ch::Error(ch::Errc::malformedPacket);
    return greeting;
}

// A packet between queries: its code, and the query when it is one. Other packets'
// bodies are not read: they end the session.
struct Incoming {
    std::uint64_t code = 0;
    ch::ClientQuery query;
};

// `revision` must be the one settled with the client: it decides which fields a query has on the
// wire, and a wrong one would lose step with the stream.
ch::Result<Incoming> decodeIncoming(ch::WireReader& reader, std::uint64_t revision) {
    Incoming incoming;
    if (!reader.VarUInt(incoming.code)) return ch::Error(ch::Errc::malformedPacket);
    if (incoming.code == ch::client_packet::query && !ch::ReadClientQuery(reader, revision, incoming.query)) {
        return ch::Error(ch::Errc::malformedPacket);
    }
    return incoming;
}

// A Data packet of the client, with its block written out again for the real server
// when `forwardRevision` is set.
struct DataIn {
    std::uint64_t code = 0;
    // Set for the empty block that ends a run of Data packets; `forward` stays empty for it.
    bool end = false;
    std::uint64_t rows = 0;
    // The size of the column data as received, without names and types; insert() reports it as
    // InsertedBytes.
    std::size_t bytes = 0;
    // A whole Data packet, ready for Upstream::Write().
    std::string forward;
};

// Reads at the client's revision and writes at the real server's, since the two connections may
// have settled on different ones. A packet other than Data comes back with only its code set.
ch::Result<DataIn> decodeData(ch::WireReader& reader, std::uint64_t revision, std::optional<std::uint64_t> forwardRevision,
                              const ch::RawBlockLimits& limits) {
    DataIn in;
    if (!reader.VarUInt(in.code)) return ch::Error(ch::Errc::malformedPacket);
    if (in.code != ch::client_packet::data) return in;
    if (!reader.SkipString()) return ch::Error(ch::Errc::malformedPacket);  // external-table name
    ch::Result<ch::RawBlock> block = ch::ReadRawBlock(reader, revision, limits);
    // Passed on unchanged, because clientFailed() picks the exception code by whether this is
    // unsupportedType.
    if (!block) return block.error();
    in.end = block->IsEnd();
    in.rows = block->rows;
    for (const ch::RawColumn& column : block->columns) in.bytes += column.data.size();
    // The end block is not written out: insert() closes the real server's insert with Finish()
    // instead.
    if (forwardRevision && !in.end) {
        ch::WireWriter writer(in.forward);
        ch::WriteDataPacketStart(writer);
        ch::WriteRawBlock(writer, *block, *forwardRevision);
    }
    return in;
}

// Columns a and b give (`a`, `b`). An empty vector would give '()', so insert() refuses a table
// without columns before it gets here.
std::string joinColumns(const std::vector<ch::columns::Column>& columns) {
    std::string list = "(";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) list += ", ";
        list += ch::BackQuoted(columns[i].name);
    }
    list += ')';
    return list;
}

std::uint32_t nowSeconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

}  // namespace

// options_ is set from owner_, since the parameter has been moved from by then; the class must
// therefore declare owner_ before options_.
Session::Session(std::uint64_t id, std::shared_ptr<ClientStream> client, std::string peer, std::shared_ptr<Front> owner)
    : id_(id),
      client_(std::move(client)),
      peer_(std::move(peer)),
      owner_(std::move(owner)),
      options_(owner_->Config()) {}

// Posted to the transport's executor, so the session's state is not touched on the caller's
// thread; `self` keeps the session alive until the handler runs. The reason is set before the
// close, because the close makes a pending read or write fail and that failure would otherwise be
// logged as the cause.
void Session::Stop() {
    asio::post(client_->Transport().get_executor(), [self = shared_from_this()] {
        if (self->ending_.empty()) self->ending_ = "the front is stopping";
        self->client_->Close();
        if (self->upstream_) self->upstream_->Close();
    });
}

// The first reason wins: later ones are mostly consequences of it, such as a failed write after a
// stop.
void Session::end(std::string reason) {
    if (ending_.empty()) ending_ = std::move(reason);
}

// `self` is a by-value parameter and so lives in the coroutine's frame, which keeps the session
// alive across every suspension in run().
awaitable<void> Session::Run(std::shared_ptr<Session> self) { co_await self->run(); }

awaitable<void> Session::run() {
    const bool greeted = co_await greet();
    if (greeted) co_await serve();
    client_->Close();
    if (upstream_) upstream_->Close();
    // ending_ is empty only when serve() saw the client close between queries; the other ways out
    // record a reason first.
    Log(fmt::format("#{} {} user '{}': closed after {} queries, {} rows: {}", id_, peer_, hello_.user, queries_, rows_,
                    ending_.empty() ? "the client closed the connection" : ending_));
    // Comes last. Run() still holds the session here, so it outlives the front's letting go of it.
    owner_->Forget(id_);
}

// Nothing here judges the user: the client's hello is handed to the real server, and only when
// that login stands does the client get a server hello. One deadline covers the TLS handshake and
// the client's hello together, so a slow handshake leaves less time for the hello.
awaitable<bool> Session::greet() {
    client_->SetDeadline(options_.handshakeTimeout, ch::Errc::helloTimeout);
    auto [handshakeError] =
        co_await client_->Transport().async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    // No exception can be sent without a TLS channel, so the reason only goes to the log. A
    // transport that is already closed points to the deadline, hence 'timed out'; after Stop() the
    // earlier reason stands anyway.
    if (handshakeError) {
        end(fmt::format("TLS handshake failed: {}", client_->IsClosed() ? "timed out" : handshakeError.message()));
        co_return false;
    }
    ch::Result<Greeting> greeting =
        co_await client_->ReadPacket([](ch::WireReader& reader) { return guarded(reader, decodeGreeting); });
    client_->ClearDeadline();
    if (!greeting) co_return co_await clientFailed(greeting.error(), "instead of its hello");
    if (greeting->code != ch::client_packet::hello) {
        co_return co_await refuse(ch::server_error::unexpectedPacketFromClient,
                                  unexpectedPacket(greeting->code, "instead of Hello"), false);
    }
    // Stored before any further check, so that the log lines of the refusals below carry the
    // user's name.
    hello_ = std::move(greeting->hello);
    // Both sides use the lower revision: if the front were at 100, a client at 90 would get 90 and
    // one at 120 would get 100.
    revision_ = std::min(frontRevision, hello_.revision);
    if (hello_.revision < ch::minimumClientRevision) {
        co_return co_await refuse(ch::server_error::unexpectedPacketFromClient,
                                  fmt::format("client revision {} is older than {}, the oldest this front serves",
                                              hello_.revision, ch::minimumClientRevision),
                                  false);
    }

    // Three outcomes follow: an error when no login could be carried out, a refusal without a
    // connection when the real server said no, or a logged-in connection.
    ch::Result<Opened> opened =
        co_await Upstream::Open(client_->Transport().get_executor(), options_, hello_);
    if (!opened) {
        co_return co_await refuse(ch::server_error::networkError,
                                  fmt::format("cannot log in at the real server {}: {}", options_.upstream,
                                              opened.error().Message()),
                                  false);
    }
    if (!opened->connection) {
        // The result does not matter, as the session ends either way. If the write failed, that
        // reason is already recorded and the end() below changes nothing.
        co_await relay(opened->refusal, "the login");
        end("the real server refused the login");
        co_return false;
    }
    upstream_ = std::move(opened->connection);

    const ch::ServerInfo& server = upstream_->Server();
    std::string packet;
    ch::WireWriter writer(packet);
    // The client sees the real server's name, version and time zone but the front's own revision,
    // from which it works out the same minimum as revision_ above.
    ch::WriteServerHello(writer,
                         ch::ServerHello{server.name, server.versionMajor, server.versionMinor, server.versionPatch,
                                         frontRevision, server.timeZone, server.displayName},
                         hello_.revision);
    if (const bool ok = co_await sendToClient(packet); !ok) co_return false;
    // Clients from this revision on send an addendum after the server's hello. It has to be taken
    // off the stream here, or serve() would read its first bytes as a packet code.
    if (revision_ >= ch::revision::withAddendum) {
        client_->SetDeadline(options_.handshakeTimeout, ch::Errc::helloTimeout);
        ch::Result<std::string> quotaKey = co_await client_->ReadPacket([](ch::WireReader& reader) -> ch::Result<std::string> {
            std::string key;
            if (!ch::ReadAddendum(reader, key)) return ch::Error(ch::Errc::malformedPacket);
            return key;
        });
        client_->ClearDeadline();
        if (!quotaKey) co_return co_await clientFailed(quotaKey.error(), "in its addendum");
    }
    Log(fmt::format("#{} {} user '{}' database '{}': logged in ({}, revision {}; the real server {}.{}.{}, revision {})",
                    id_, peer_, hello_.user, hello_.database, hello_.clientName, hello_.revision, server.versionMajor,
                    server.versionMinor, server.versionPatch, server.revision));
    co_return true;
}

// Handles one packet at a time, so a query is finished before the next packet is read. Returning
// ends the session, and the idle deadline applies only to the wait for a packet, not to the work
// it starts.
awaitable<void> Session::serve() {
    for (;;) {
        client_->SetDeadline(options_.idleTimeout, ch::Errc::readTimeout);
        ch::Result<Incoming> incoming = co_await client_->ReadPacket(
            [this](ch::WireReader& reader) { return guarded(reader, [this](ch::WireReader& r) { return decodeIncoming(r, revision_); }); });
        client_->ClearDeadline();
        if (!incoming) {
            // A close between queries is the normal end: ending_ is left empty and run() words the
            // log line.
            if (incoming.error().Is(ch::Errc::connectionClosed)) co_return;
            co_await clientFailed(incoming.error(), "between queries");
            co_return;
        }
        switch (incoming->code) {
            case ch::client_packet::ping: {
                std::string pong;
                ch::WireWriter writer(pong);
                ch::WritePong(writer);
                if (const bool ok = co_await sendToClient(pong); !ok) co_return;
                break;
            }
            case ch::client_packet::query:
                // True also comes back after many refused queries: the client has its exception
                // and may send another query on the same connection.
                if (const bool ok = co_await handleQuery(incoming->query); !ok) co_return;
                break;
            case ch::client_packet::cancel:
                // Nothing runs that could be cancelled; a current server would not
                // expect it here either.
                co_await refuse(ch::server_error::unexpectedPacketFromClient,
                                unexpectedPacket(incoming->code, "while no query runs"), false);
                co_return;
            default:
                // The body's length is unknown, so the stream cannot be followed further.
                co_await refuse(ch::server_error::unexpectedPacketFromClient,
                                unexpectedPacket(incoming->code, "between queries"), false);
                co_return;
        }
    }
}

// Checks what the front cannot serve before the real server hears of the query. The external
// tables are read to their end before the later refusals, because only then is the client's stream
// at the start of a packet and the connection can be kept; the refusals before that point end the
// session.
awaitable<bool> Session::handleQuery(const ch::ClientQuery& query) {
    ++queries_;
    if (query.compression != ch::compressionOff) {
        // Every Data packet after this one would be compressed: not even the end of the
        // external tables could be read.
        co_return co_await refuse(ch::server_error::notImplemented, "this front does not take compressed data", false);
    }
    // External tables, up to the empty block that ends them.
    bool externalTables = false;
    for (;;) {
        client_->SetDeadline(options_.receiveTimeout, ch::Errc::readTimeout);
        ch::Result<DataIn> in = co_await client_->ReadPacket([this](ch::WireReader& reader) {
            // No forward revision: the blocks are read only to find where they end, and nothing is
            // written out. A query without external tables sends just the empty block, so the loop
            // then runs once.
            return guarded(reader, [this](ch::WireReader& r) { return decodeData(r, revision_, std::nullopt, options_.blocks); });
        });
        client_->ClearDeadline();
        if (!in) co_return co_await clientFailed(in.error(), "in the external tables of its query");
        if (in->code != ch::client_packet::data) {
            co_return co_await refuse(ch::server_error::unexpectedPacketFromClient,
                                      unexpectedPacket(in->code, "while reading external tables"), false);
        }
        if (in->end) break;
        externalTables = true;
    }
    if (externalTables) {
        co_return co_await refuse(ch::server_error::notImplemented, "this front does not take external tables", true);
    }
    if (!query.settings.empty()) {
        co_return co_await refuse(ch::server_error::notImplemented,
                                  fmt::format("this front does not pass settings on (the query sets {})",
                                              query.settings.front().name),
                                  true);
    }
    if (!query.parameters.empty()) {
        co_return co_await refuse(ch::server_error::notImplemented, "this front does not take query parameters", true);
    }
    const std::optional<InsertStatement> statement = ParseInsert(query.text);
    if (!statement) {
        co_return co_await refuse(
            ch::server_error::notImplemented,
            fmt::format("this front serves only INSERT INTO <table> [(<columns>)] FORMAT Native, not: {}", query.text),
            true);
    }
    co_return co_await insert(*statement);
}

// Runs two statements on the real server for the client's one: the first only learns the table's
// columns, the second takes the data. The client is sent the header, its blocks are passed on one
// by one, and the end of the stream is sent only when the real server has confirmed the insert. A
// refusal from the real server is relayed and keeps the session; a broken connection to it ends
// the session.
awaitable<bool> Session::insert(const InsertStatement& statement) {
    // The real server lists a table's columns for "VALUES" (not for "FORMAT Native"
    // without a column list); ending that statement with an empty block stores nothing.
    ch::Result<Reply> learned = co_await upstream_->Query(fmt::format("INSERT INTO {} VALUES", statement.table));
    if (!learned) co_return co_await upstreamFailed(learned.error(), "while learning the table's columns");
    if (learned->kind == Reply::Kind::refusal) co_return co_await relay(learned->refusal, "the table's columns");
    // Neither a refusal nor a header: the statement gave no columns to work with, but the
    // connection holds and the client may go on.
    if (learned->kind != Reply::Kind::header) {
        co_return co_await refuse(ch::server_error::notImplemented,
                                  fmt::format("the real server sent no columns for {}", statement.table), true);
    }
    const std::vector<ch::columns::Column> tableColumns = std::move(learned->header);
    // The first statement has to be ended before the second can start on the same connection. The
    // column check waits until after this for the same reason: its refusal keeps the session, so
    // the real server must be ready for another query.
    ch::Result<Reply> learnedEnd = co_await upstream_->Finish();
    if (!learnedEnd) co_return co_await upstreamFailed(learnedEnd.error(), "while learning the table's columns");
    if (learnedEnd->kind == Reply::Kind::refusal) co_return co_await relay(learnedEnd->refusal, "the table's columns");
    if (tableColumns.empty()) {
        co_return co_await refuse(ch::server_error::notImplemented,
                                  fmt::format("the real server lists no insertable columns for {}", statement.table),
                                  true);
    }

    // The insert itself always names its columns: only then does the real server send
    // a header that lists them.
    const std::string columnList = statement.columnList.empty() ? joinColumns(tableColumns) : statement.columnList;
    ch::Result<Reply> header =
        co_await upstream_->Query(fmt::format("INSERT INTO {} {} FORMAT Native", statement.table, columnList));
    if (!header) co_return co_await upstreamFailed(header.error(), "while starting the insert");
    if (header->kind == Reply::Kind::refusal) co_return co_await relay(header->refusal, "the insert's header");
    if (header->kind != Reply::Kind::header) {
        co_return co_await refuse(ch::server_error::notImplemented,
                                  fmt::format("the real server sent no header for the insert into {}", statement.table),
                                  true);
    }

    std::string packets;
    ch::WireWriter writer(packets);
    // Older clients do not know this packet and could not read past it, so the settled revision
    // decides. It describes the whole table, while the header block after it holds just the
    // columns of this insert.
    if (revision_ >= ch::revision::withTableColumns) {
        ch::WriteTableColumns(writer, ch::ColumnsDescription(tableColumns));
    }
    writer.VarUInt(ch::server_packet::data);
    // The empty table name that precedes the block in a Data packet.
    writer.String({});
    ch::WriteHeaderBlock(writer, header->header, revision_);
    if (const bool ok = co_await sendToClient(packets); !ok) co_return false;

    const std::string& hostName = ch::Identity().hostName;
    // Kept apart from rows_ until the real server confirms, so an insert that fails midway adds
    // nothing to the session's total.
    std::uint64_t rows = 0;
    // Each turn reads one block, waits until it is written to the real server and only then reads
    // the next, so a slow server holds the client back instead of letting blocks pile up here.
    for (;;) {
        client_->SetDeadline(options_.receiveTimeout, ch::Errc::readTimeout);
        const std::uint64_t forwardRevision = upstream_->Revision();
        ch::Result<DataIn> in = co_await client_->ReadPacket([&](ch::WireReader& reader) {
            return guarded(reader, [&](ch::WireReader& r) { return decodeData(r, revision_, forwardRevision, options_.blocks); });
        });
        client_->ClearDeadline();
        if (!in) {
            // The real server waits for data that will never come: that insert is over.
            upstream_->Close();
            co_return co_await clientFailed(in.error(), "in the data of its insert");
        }
        if (in->code != ch::client_packet::data) {
            // Closed without Finish(), so the real server never gets the end of this insert. A
            // cancel also ends the session, only with a different code.
            upstream_->Close();
            co_return co_await refuse(in->code == ch::client_packet::cancel ? ch::server_error::notImplemented
                                                                            : ch::server_error::unexpectedPacketFromClient,
                                      unexpectedPacket(in->code, "while reading the data of an insert"), false);
        }
        if (in->end) break;
        if (ch::Result<void> written = co_await upstream_->Write(in->forward); !written) {
            co_return co_await upstreamFailed(written.error(), "while passing the data on");
        }
        rows += in->rows;
        // The counts are increments for this block, not running totals: blocks of 100 and 50 rows
        // report InsertedRows 100 and then 50.
        if (revision_ >= ch::revision::withProfileEventsInInsert) {
            const ch::ProfileEvent events[] = {
                {hostName, nowSeconds(), 0, ch::ProfileEventKind::increment, "InsertedRows",
                 static_cast<std::int64_t>(in->rows)},
                {hostName, nowSeconds(), 0, ch::ProfileEventKind::increment, "InsertedBytes",
                 static_cast<std::int64_t>(in->bytes)},
            };
            std::string eventsPacket;
            ch::WireWriter eventsWriter(eventsPacket);
            ch::WriteProfileEvents(eventsWriter, revision_, events);
            // Returning false leaves the real server's insert open on purpose of the caller chain:
            // run() closes that connection without ending the statement.
            if (const bool ok = co_await sendToClient(eventsPacket); !ok) co_return false;
        }
    }

    // Sends the end of the data and waits for the verdict. A refusal found here reaches the client
    // in place of the end of the stream, so the client does not take the insert for stored.
    ch::Result<Reply> done = co_await upstream_->Finish();
    if (!done) co_return co_await upstreamFailed(done.error(), "while ending the insert");
    if (done->kind == Reply::Kind::refusal) co_return co_await relay(done->refusal, "the insert's data");
    // Counted before the closing packets go out: the rows are stored even if the client is gone by
    // then.
    rows_ += rows;

    std::string ending;
    ch::WireWriter endWriter(ending);
    if (revision_ >= ch::revision::withProfileEventsInInsert) ch::WriteProfileEvents(endWriter, revision_, {});
    ch::WriteEndOfStream(endWriter);
    co_return co_await sendToClient(ending);
}

// Writes are bounded by the receive timeout too, so a client that stops reading cannot hold the
// session for good. A failure records its own reason, and callers only have to pass the false on.
awaitable<bool> Session::sendToClient(const std::string& bytes) {
    client_->SetDeadline(options_.receiveTimeout, ch::Errc::readTimeout);
    ch::Result<void> written = co_await client_->Write(bytes);
    client_->ClearDeadline();
    if (!written) {
        end(fmt::format("writing to the client failed: {}", written.error().Message()));
        co_return false;
    }
    co_return true;
}

// Answers with an exception of the front's own. `keep` may be true only when the client's stream
// is at the start of a packet and the real server's connection is ready for a query; otherwise the
// next read would take leftovers for a new packet.
awaitable<bool> Session::refuse(std::int32_t code, std::string message, bool keep) {
    Log(fmt::format("#{} {} user '{}': refused with code {}: {}", id_, peer_, hello_.user, code, message));
    std::string packet;
    ch::WireWriter writer(packet);
    ch::WriteOwnException(writer, code, message);
    const bool sent = co_await sendToClient(packet);
    // If the write above failed, its reason was recorded first and stays.
    if (!keep) end(fmt::format("refused: {}", message));
    // False even with `keep` when the exception could not be sent, since the connection is of no
    // more use.
    co_return sent && keep;
}

// The real server's exception packet goes to the client byte for byte; its decoded form serves
// only the log. True means it was sent, so a refused insert does not end the session.
awaitable<bool> Session::relay(const Refusal& refusal, std::string_view during) {
    Log(fmt::format("#{} {} user '{}': the real server refused {}: code {} {}: {}", id_, peer_, hello_.user, during,
                    refusal.exception.code, refusal.exception.name, refusal.exception.message));
    co_return co_await sendToClient(refusal.packet);
}

// The login was made once, in greet(), and is not repeated, so losing this connection ends the
// session. The client still gets an exception saying at which step it broke.
awaitable<bool> Session::upstreamFailed(const ch::Error& error, std::string_view during) {
    upstream_->Close();
    const std::string message =
        fmt::format("the connection to the real server {} failed {}: {}", options_.upstream, during, error.Message());
    co_await refuse(ch::server_error::networkError, message, false);
    co_return false;
}

// Always ends the session and returns false. If the transport is closed, by the client, a deadline
// or Stop(), there is nobody to answer and only the reason is recorded.
awaitable<bool> Session::clientFailed(const ch::Error& error, std::string_view during) {
    if (client_->IsClosed()) {
        end(fmt::format("reading from the client failed {}: {}", during, error.Message()));
        co_return false;
    }
    // The transport works but the packet cannot be followed: say so, then end, since
    // the rest of the stream cannot be told apart from its tail.
    const std::int32_t code = error.Is(ch::Errc::unsupportedType) ? ch::server_error::notImplemented
                                                                  : ch::server_error::unexpectedPacketFromClient;
    co_await refuse(code, fmt::format("a packet from the client that cannot be read {}: {}", during, error.Message()),
                    false);
    co_return false;
}

}  // namespace front
