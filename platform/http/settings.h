#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

// The server's limits, in one place. The defaults are what senders see; tests shorten
// them here rather than in the code.
struct ServerSettings {
    // Request line plus header fields: 1 MiB and 4 KiB of slack. A larger head is
    // answered 431 and the connection closed.
    std::size_t headLimit = 1'048'576 + 4'096;

    // After the handler: a declared body with this many bytes or more still unread is
    // not drained; the reply closes the connection instead.
    std::uint64_t drainUnreadLimit = 256 * 1024;
    // Otherwise at most this many body bytes are read and dropped; a body that needs
    // them all (or more) closes the connection.
    std::uint64_t drainReadLimit = 256 * 1024 + 1;

    // Once our side of a closing connection is shut, what the peer still sends is read
    // and dropped up to this many bytes, so that the reply is not cut off by a reset.
    std::size_t closeReadLimit = 256 * 1024;

    // How much one socket read asks for.
    std::size_t readSize = 16 * 1024;

    // Longest call-stack text in the line for a failed handler.
    std::size_t stackTextLimit = 65'536;

    // Waits after a temporary accept failure: the first, doubled on each further
    // failure in a row, never more than the last.
    std::chrono::milliseconds acceptRetryFirst{5};
    std::chrono::milliseconds acceptRetryMax{1000};

    // TCP keep-alive of accepted connections.
    std::chrono::seconds keepAliveIdle{15};
    std::chrono::seconds keepAliveInterval{15};
    int keepAliveProbes = 9;

    // Threads that run the server; 0 means one per core.
    unsigned threads = 0;
};

}  // namespace http
