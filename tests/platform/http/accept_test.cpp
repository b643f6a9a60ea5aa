#include "tests/platform/http/http_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include <sys/resource.h>

namespace {

using httptest::RawClient;

// Holds the process's descriptor limit at the lowest free descriptor, so that nothing
// can open another one; the old limit comes back when it ends.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        const int lowestFree = ::dup(0);
        EXPECT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(lowestFree);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// The undefined-behaviour sanitizer, on the first member call on an object of a dynamic
// type, checks its vtable through a pipe; with no descriptor left that check fails and
// reports a false error. So every such call the failure path makes (type_info objects
// of every kind, the error category, the log line's buffer) is made once before the descriptors run out.
struct warmBase {
    virtual ~warmBase() = default;
};
struct warmOther {
    virtual ~warmOther() = default;
};
struct warmSingle : warmBase {};
struct warmMulti : warmBase, warmOther {};

void warmTypeChecks() {
    const std::type_info* kinds[] = {&typeid(void), &typeid(int), &typeid(int*), &typeid(warmBase),
                                     &typeid(warmSingle), &typeid(warmMulti), &typeid(void (*)())};
    std::size_t hashes = 0;
    for (const auto* a : kinds) {
        for (const auto* b : kinds) hashes += (*a == *b) ? a->hash_code() : b->hash_code();
    }
    EXPECT_NE(hashes, 0u);
    EXPECT_FALSE(boost::system::error_code(EMFILE, boost::system::system_category()).message().empty());
}

// A socket made now, connected later when no descriptor is left to accept it with.
int unconnectedSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    return fd;
}

void connectTo(int fd, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
}

// The delays of the accept lines in the log, in order.
std::vector<std::string> delays(const std::string& log) {
    std::vector<std::string> out;
    const std::string marker = "; retrying in ";
    for (auto pos = log.find(marker); pos != std::string::npos; pos = log.find(marker, pos + 1)) {
        const auto from = pos + marker.size();
        out.push_back(log.substr(from, log.find('\n', from) - from));
    }
    return out;
}

TEST(AcceptFailures, NoDescriptorIsTemporaryAndRetriedWithGrowingDelays) {
    warmTypeChecks();
    httptest::LogCapture log;
    // One thread, so that no thread of the server is still starting when the descriptors
    // run out.
    http::ServerSettings oneThread;
    oneThread.threads = 1;
    httptest::TestServer server(
        [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
            w.WriteHeader(204);
            co_return;
        },
        oneThread);
    // The server and the log reader are running; the connection stays open, so that
    // its descriptor is not freed while the limit is low.
    RawClient warm(server.port());
    ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(warm.ReadReply());
    logx::Printf("warm {} {}", std::string("a"), std::string("b"));  // the accept line's kinds
    log.WaitFor("warm");
    const int first = unconnectedSocket();
    const int second = unconnectedSocket();
    {
        NoFreeDescriptors limit;
        connectTo(first, server.port());
        log.WaitFor("http: Accept error: ", 10);
    }
    std::string text = log.Text();
    const std::vector<std::string> want = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                           "160ms", "320ms", "640ms", "1s",   "1s"};
    auto got = delays(text);
    ASSERT_GE(got.size(), want.size()) << text;
    got.resize(want.size());
    EXPECT_EQ(got, want) << text;
    EXPECT_NE(text.find("http: Accept error: Too many open files; retrying in 5ms\n"), std::string::npos)
        << text;

    // With descriptors back the waiting connection is taken and served.
    {
        const char request[] = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
        ASSERT_EQ(::send(first, request, sizeof request - 1, MSG_NOSIGNAL),
                  static_cast<ssize_t>(sizeof request - 1));
        char reply[12] = {};
        ASSERT_EQ(::recv(first, reply, sizeof reply, MSG_WAITALL), 12);
        EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 204");
    }

    // A success in between starts the delays over.
    const std::size_t before = delays(log.Text()).size();
    {
        NoFreeDescriptors limit;
        connectTo(second, server.port());
        log.WaitFor("http: Accept error: ", before + 2);
    }
    got = delays(log.Text());
    ASSERT_GE(got.size(), before + 2);
    EXPECT_EQ(got[before], "5ms");
    EXPECT_EQ(got[before + 1], "10ms");
    ::close(first);
    ::close(second);
}

}  // namespace
