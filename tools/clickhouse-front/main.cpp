// clickhouse-front: a development stand-in for a current ClickHouse server in front of an
// older one. See options.h for its flags.

#include "tools/clickhouse-front/front.h"
#include "tools/clickhouse-front/log.h"
#include "tools/clickhouse-front/options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The exit status tells a parent what happened: 2 for a bad command line, 1 when the front could
// not start, 0 after help or a stop by signal.
int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = front::ParseArguments(args, [](const char* name) { return std::getenv(name); });
    if (!parsed) {
        fmt::print(stderr, "clickhouse-front: {}\n", parsed.error());
        return 2;
    }
    if (parsed->help) {
        fmt::print("{}", front::Usage());
        return 0;
    }
    // Copied out first, because the options are moved into Start() below and must not be read from
    // `parsed` after that.
    const std::size_t threads = parsed->options.threads;
    boost::asio::io_context io(static_cast<int>(threads));
    auto started = front::Front::Start(io, std::move(parsed->options));
    if (!started) {
        fmt::print(stderr, "clickhouse-front: cannot start: {}\n", started.error().Message());
        return 1;
    }
    std::shared_ptr<front::Front> server = *started;
    std::string listening;
    for (const auto& endpoint : server->Endpoints()) {
        const std::string address = endpoint.address().is_v6() ? fmt::format("[{}]", endpoint.address().to_string())
                                                                : endpoint.address().to_string();
        // Standard output gets only these lines, so a parent can learn a port it left
        // to the system.
        fmt::print("listening on {}:{}\n", address, endpoint.port());
        listening += fmt::format(" {}:{}", address, endpoint.port());
    }
    // Standard output is normally block-buffered when it is a pipe, so without the flush a waiting
    // parent would not see the ports while the front runs.
    std::fflush(stdout);
    front::Log(fmt::format("listening on{}; the real server at {}; certificate {}", listening,
                           server->Config().upstream, server->Config().certFile));

    // The pending wait counts as work for the io_context, so the run() calls below cannot return
    // for lack of work before a signal has come.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        front::Log(fmt::format("signal {}: stopping", signal));
        server->Stop();
    });
    std::vector<std::thread> pool;
    // Counting starts at 1 because the main thread runs the context too: with 2 threads, one is
    // started here.
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& thread : pool) thread.join();
    front::Log("stopped");
    return 0;
}
