#pragma once

// A server on 127.0.0.1 port 0 in a thread of its own, a blocking raw-socket client that
// reads replies byte for byte, and a capture of the process log.

#include "platform/http/errors.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"

#include <boost/beast/core/string.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace httptest {

// Longest any single socket read of a test may block before the test counts it as a
// hang (a guard against a stuck test, not a measurement).
constexpr int kReadGuardSeconds = 20;

class TestServer {
public:
    explicit TestServer(http::Handler handler = {}, http::ServerSettings settings = smallPool())
        : server_(std::move(handler), std::move(settings)) {
        const auto ec = server_.Listen("127.0.0.1:0");
        EXPECT_FALSE(ec) << ec.message();
        port_ = server_.Port();
        thread_ = std::thread([this] { result_ = server_.Serve(); });
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer() {
        server_.Stop();
        thread_.join();
        EXPECT_EQ(result_, http::Error::serverClosed) << result_.message();
    }

    std::uint16_t port() const { return port_; }

    static http::ServerSettings smallPool() {
        http::ServerSettings s;
        s.threads = 4;
        return s;
    }

private:
    http::Server server_;
    std::uint16_t port_ = 0;
    boost::system::error_code result_;
    std::thread thread_;
};

struct Reply {
    int status = 0;
    std::string head;  // status line and fields, without the blank line
    std::map<std::string, std::string, std::less<>> fields;  // names in lower case
    std::string body;

    bool has(std::string_view name) const { return fields.find(name) != fields.end(); }
    std::string get(std::string_view name) const {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    }
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        timeval guard{kReadGuardSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        EXPECT_TRUE(connected_) << "connect: " << std::strerror(errno);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd() const { return fd_; }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // One reply, interim ones included; nothing when the connection ends first.
    std::optional<Reply> ReadReply(bool headRequest = false) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        Reply reply;
        reply.head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::string_view head = reply.head;
        const auto firstLine = head.substr(0, head.find("\r\n"));
        if (firstLine.size() < 12 || firstLine.substr(0, 7) != "HTTP/1.") return std::nullopt;
        reply.status = std::atoi(std::string(firstLine.substr(9, 3)).c_str());
        std::size_t pos = firstLine.size() + 2;
        while (pos < head.size()) {
            auto lineEnd = head.find("\r\n", pos);
            if (lineEnd == std::string_view::npos) lineEnd = head.size();
            const auto line = head.substr(pos, lineEnd - pos);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                reply.fields[name] = std::string(value);
            }
            pos = lineEnd + 2;
        }
        const bool noBody = headRequest || (reply.status >= 100 && reply.status < 200) ||
                            reply.status == 204 || reply.status == 304;
        if (!noBody && reply.has("content-length")) {
            const auto length = static_cast<std::size_t>(std::stoull(reply.get("content-length")));
            while (buffer_.size() < length) {
                if (!fill()) return std::nullopt;
            }
            reply.body = buffer_.substr(0, length);
            buffer_.erase(0, length);
        }
        return reply;
    }

    // Whether the peer ended the connection with nothing more to read (end of stream or
    // a reset).
    bool PeerClosed() {
        while (buffer_.empty()) {
            char c;
            const ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            buffer_.push_back(c);
        }
        return false;
    }

    // Everything until the peer ends the connection.
    std::string ReadToEnd() {
        while (fill()) {
        }
        return std::exchange(buffer_, {});
    }

    // Bytes received and not yet taken by a reply.
    const std::string& Unread() const { return buffer_; }

private:
    bool fill() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// Makes the process logger write into a pipe for as long as it lives.
class LogCapture {
public:
    LogCapture() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readFd_ = fds[0];
        writeFd_ = fds[1];
        logger_.emplace(logx::LoggerOptions{writeFd_, {}, {}});
        previous_ = logx::SetStandard(&*logger_);
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(readFd_, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
        });
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        logx::SetStandard(previous_);
        // One more line through the logger's lock: a line that a server thread is still
        // finishing (its write seen, its unlock not yet) is done before the logger goes.
        logger_->Print("log capture ends");
        ::close(writeFd_);
        reader_.join();
        ::close(readFd_);
    }

    std::string Text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

    // Waits until the log holds `count` lines that contain `needle`; gives the log.
    std::string WaitFor(std::string_view needle, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(kReadGuardSeconds),
                          [&] { return occurrences(needle) >= count; });
        return text_;
    }

private:
    std::size_t occurrences(std::string_view needle) const {
        std::size_t n = 0;
        for (auto pos = text_.find(needle); pos != std::string::npos;
             pos = text_.find(needle, pos + needle.size())) {
            ++n;
        }
        return n;
    }

    int readFd_ = -1;
    int writeFd_ = -1;
    std::optional<logx::Logger> logger_;
    logx::Logger* previous_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::thread reader_;
};

}  // namespace httptest
