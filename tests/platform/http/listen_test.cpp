/*
 * Checks how a server gets its listening socket and how serving ends. A raw client or socket talks
 * to a server bound to every interface, and the handler writes back the peer address, so that the
 * client can compare it with its own end. The other tests need no request: they look at the error
 * that Listen, Serve or ListenAndServe returns.
 */
#include "tests/platform/http/http_test_support.h"

#include "platform/http/errors.h"
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

namespace {

using httptest::RawClient;

http::Handler remoteEcho() {
    return [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
        (void)w.Write(r.remoteAddress);
        co_return;
    };
}

std::string request() { return "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"; }

TEST(Listen, AllInterfacesTakesIpv4AndIpv6) {
    http::Server server(remoteEcho(), httptest::TestServer::smallPool());
    ASSERT_FALSE(server.Listen(":0"));
    const auto port = server.Port();
    ASSERT_NE(port, 0);
    // Serve blocks until Stop, so it gets a thread; the join at the end also waits for its result
    // to be checked.
    std::thread serving([&] { EXPECT_EQ(server.Serve(), http::Error::serverClosed); });

    {
        RawClient c(port);
        ASSERT_TRUE(c.Send(request()));
        const auto r = c.ReadReply();
        ASSERT_TRUE(r);
        // The kernel picks the client's port at connect, so it is read back from the socket to
        // build the expected body.
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
        // IPv4 senders show as IPv4 even on the dual-stack socket.
        EXPECT_EQ(r->body, "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    }

    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    // A machine without an IPv6 loopback fails here, and the part is skipped with a note, not
    // counted as an error.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const auto req = request();
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        std::string all;
        char buf[4096];
        // The loop ends because request() asks for Connection: close; this socket has no receive
        // timeout of its own.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 200");
        // Matching from the blank line pins the bracketed address to the very start of the body.
        EXPECT_NE(all.find("\r\n\r\n[::1]:"), std::string::npos) << all;
    } else {
        std::cerr << "no IPv6 loopback here; IPv6 part not run\n";
    }
    if (fd >= 0) ::close(fd);

    server.Stop();
    serving.join();
}

TEST(Listen, ServingEndsAtOnceWhenThePortIsTaken) {
    httptest::TestServer holder(remoteEcho());
    const auto ec = http::ListenAndServe("127.0.0.1:" + std::to_string(holder.port()));
    EXPECT_EQ(ec, boost::system::errc::address_in_use) << ec.message();
}

TEST(Listen, RefusesAddressesThatAreNotHostAndPort) {
    // "1239" has no colon, ":http" names a service where a number is needed, and 65536 is one
    // above the largest port.
    for (const char* address : {"1239", "", ":", ":http", ":65536", ":-1", "127.0.0.1:12x"}) {
        SCOPED_TRACE(address);
        http::Server server(remoteEcho());
        EXPECT_EQ(server.Listen(address), http::Error::badAddress);
        EXPECT_EQ(server.Port(), 0);
    }
}

TEST(Listen, ServeNeedsAListeningSocketAndStopEndsItEvenEarly) {
    {
        http::Server server(remoteEcho());
        EXPECT_EQ(server.Serve(), http::Error::notListening);
    }
    {
        http::Server server(remoteEcho(), httptest::TestServer::smallPool());
        ASSERT_FALSE(server.Listen("127.0.0.1:0"));
        // A Stop that comes before Serve is remembered: Serve then returns serverClosed instead of
        // blocking.
        server.Stop();
        EXPECT_EQ(server.Serve(), http::Error::serverClosed);
    }
}

}  // namespace
