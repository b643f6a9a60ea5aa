#pragma once

// Black-box harness for the built service: starts the executable as a child process,
// collects what it writes, and speaks raw HTTP/1.1 to it over loopback.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Path of the service executable under test (from QUORVANE_BINARY).
std::string ServiceBinary();

// Reads the KEY=VALUE lines of the local ClickHouse from the environment; fails the
// test when they are missing.
std::string RequiredEnv(const char* name);

// A child process whose standard output and standard error are collected.
class Process {
public:
    Process(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }

    // What the process has written so far.
    std::string Stderr();
    std::string Stdout();

    // Waits until standard error holds `text` (true) or the wait ends (false).
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit = 30s);
    bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit = 30s);

    // Waits for the process to end; its exit status, or nullopt when it still runs.
    std::optional<int> WaitExit(std::chrono::milliseconds limit = 30s);

    // Ends the process (SIGTERM, then SIGKILL) if it still runs.
    void Stop();

private:
    void collect(int fd, std::string& into);
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::mutex mu_;
    std::string out_, err_;
    std::thread outReader_, errReader_;
};

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool PortTaken(int port);
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit = 30s);

struct Reply {
    int status = 0;
    std::string statusLine;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string get(const std::string& name) const;
};

// One client connection to 127.0.0.1:port. Movable, so that thousands fit in a vector.
class Client {
public:
    explicit Client(int port = 1239);
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool Send(std::string_view bytes);
    // Ends the sending side only: the server sees end of stream, replies still come.
    void ShutdownWrite();
    // Reads one reply; `head` when it answers a HEAD request. Nullopt when the
    // connection ended or no reply came within the limit.
    std::optional<Reply> Read(bool head = false, std::chrono::milliseconds limit = 30s);
    // As Read, but an interim 100 Continue is skipped and the limit covers both.
    std::optional<Reply> ReadFinal(std::chrono::milliseconds limit = 30s);
    // True when the server closed the connection (end of stream or reset) within the limit.
    bool ClosedByPeer(std::chrono::milliseconds limit = 5s);
    // Every byte not yet read and all that comes until the peer closes or the limit passes.
    std::string ReadUntilClosed(std::chrono::milliseconds limit = 30s);
    void Close();

private:
    bool fill(std::chrono::milliseconds limit);
    int fd_ = -1;
    std::string buffer_;
};

// A POST of `body` to the route on a fresh connection; the reply, or nullopt.
std::optional<Reply> Post(const std::string& body, int port = 1239);

// A request message with Content-Length for `body`.
std::string PostMessage(const std::string& body, const std::string& target = "/api/v1/metrics/endpoint",
                        const std::string& extraHeaders = "");

}  // namespace e2e
