#pragma once

#include "platform/http/handler.h"
#include "platform/http/settings.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace http {

// An HTTP/1.x server: one listening socket, a pool of threads (one per core unless the
// settings say otherwise), each connection on a coroutine of its own that stays on one
// of the threads, no time limits and no limit on connections. A handler runs on its
// connection's thread, so it must not block.
class Server {
public:
    // An empty handler serves through the process's route table (DefaultServeMux).
    explicit Server(Handler handler = {}, ServerSettings settings = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket on "host:port"; ":port" means every local address,
    // IPv4 and IPv6; port 0 picks a free one.
    boost::system::error_code Listen(std::string_view address);

    // The port listened on, 0 before Listen succeeded.
    std::uint16_t Port() const;

    // Accepts and serves until accepting fails for a reason that is not temporary, or
    // until Stop; returns that reason (Error::serverClosed after Stop). Connections still
    // open are dropped when it returns. Call once.
    boost::system::error_code Serve();

    // Ends Serve from any thread.
    void Stop();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Listens on `address` and serves `handler` (the process's route table when empty);
// returns why serving ended: at once when the address cannot be opened.
boost::system::error_code ListenAndServe(std::string_view address, Handler handler = {});

}  // namespace http
