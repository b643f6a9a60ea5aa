#pragma once

// Everything the client can be told: where the server is, who logs in, and every limit
// of the pool and of a server connection. The defaults are the service's values; the
// service never changes the limits, tests shorten them.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace clickhouse {

struct Settings {
    // "host:port" (an IPv6 literal in brackets: "[::1]:9440"). Each opening tries the
    // addresses in this order, and every address its name resolves to, once.
    std::vector<std::string> addresses;
    std::string database;
    std::string user;
    std::string password;

    // Resolve, TCP connect and TLS handshake together, over all addresses.
    std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(30);
    // The whole hello exchange, writing and reading.
    std::chrono::steady_clock::duration helloTimeout = std::chrono::seconds(30);
    // The longest wait for a free slot, counted from the start of Acquire.
    std::chrono::steady_clock::duration acquireTimeout = std::chrono::seconds(30);
    // The whole answer to a ping.
    std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(300);
    // How long an insert may wait for a server that has taken the statement.
    std::chrono::steady_clock::duration insertTimeout = std::chrono::seconds(300);

    // Connections lent out at once, and idle connections kept besides.
    std::size_t maxOpen = 10;
    std::size_t maxIdle = 5;
    // Age at which a connection is no longer reused, counted from the end of its TLS
    // handshake.
    std::chrono::steady_clock::duration connectionLifetime = std::chrono::hours(1);
    // How often the idle pool is cleared of connections past their lifetime; the first
    // sweep runs one interval after the client is opened.
    std::chrono::steady_clock::duration sweepInterval = std::chrono::hours(1);

    // TCP keep-alive: first probe after this much silence, then one every interval,
    // the connection dropped after this many unanswered probes.
    std::chrono::seconds keepAliveIdle{15};
    std::chrono::seconds keepAliveInterval{15};
    int keepAliveProbes = 9;

    // Upper bound of one connection's receive buffer: a packet that does not fit is
    // treated as malformed rather than buffered without end.
    std::size_t maxPacketBytes = std::size_t{64} << 20;

    // Where the server's time-zone name is looked up.
    std::string timeZoneDatabase = "/usr/share/zoneinfo";

    // Threads that run the client's own io_context.
    std::size_t ioThreads = 2;
};

}  // namespace clickhouse
