#pragma once

// What the front is told at start: where it listens, its certificate, where the real
// server is, and its limits. Every default is the project's development setup.

#include "platform/clickhouse/address.h"
#include "platform/clickhouse/columns/block.h"
#include "platform/clickhouse/server/packet_stream.h"
#include "platform/clickhouse/server/raw_block.h"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace front {

using Clock = std::chrono::steady_clock;

// Where scripts/clickhouse-start keeps the development server: its certificate is
// under DIR/tls.
inline constexpr std::string_view defaultDir = "build/clickhouse";
inline constexpr std::string_view defaultListen = "localhost:9440";
inline constexpr std::string_view defaultUpstream = "127.0.0.1:9000";

struct Options {
    // "host:port"; every address the host resolves to is served. Port 0 picks a free
    // port, on the first address only.
    std::string listen{defaultListen};
    std::string certFile;  // PEM chain the front presents
    std::string keyFile;   // its private key
    // The real server's plain native port.
    std::string upstream{defaultUpstream};
    std::size_t threads = 2;

    Clock::duration handshakeTimeout = std::chrono::seconds(30);  // TLS handshake and the client's hello
    Clock::duration idleTimeout = std::chrono::hours(1);          // a client's silence between queries
    Clock::duration receiveTimeout = std::chrono::seconds(300);   // each client packet within a query
    Clock::duration dialTimeout = std::chrono::seconds(10);       // TCP connect to the real server
    Clock::duration upstreamTimeout = std::chrono::seconds(300);  // each answer of the real server

    clickhouse::PacketStreamLimits packets;
    clickhouse::RawBlockLimits blocks;
    clickhouse::columns::BlockLimits headers;
};

struct Arguments {
    Options options;
    bool help = false;
};

// Flags win over the environment, which wins over the defaults:
//   --listen HOST:PORT    CLICKHOUSE_FRONT_LISTEN    localhost:9440
//   --upstream HOST:PORT  CLICKHOUSE_FRONT_UPSTREAM  127.0.0.1:9000
//   --dir DIR             CLICKHOUSE_DIR             build/clickhouse
//   --cert FILE           CLICKHOUSE_FRONT_CERT      DIR/tls/server.crt
//   --key FILE            CLICKHOUSE_FRONT_KEY       DIR/tls/server.key
//   --threads N           CLICKHOUSE_FRONT_THREADS   2
// Flags take their value as the next argument or after '='. `env` looks a variable up
// (null when unset). The error is a one-line text for the user.
boost::system::result<Arguments, std::string> ParseArguments(std::span<const std::string_view> args,
                                                             const std::function<const char*(const char*)>& env);

std::string Usage();

using HostPort = clickhouse::HostPort;

// "host:port", the host being the text before the last colon; "[::1]:9440" for IPv6.
// The port must be a number up to 65535.
std::optional<HostPort> SplitHostPort(std::string_view address);

}  // namespace front
