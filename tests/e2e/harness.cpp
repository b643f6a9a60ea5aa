/*
 * Starts programs as child processes and talks raw HTTP/1.1 to ports on the loopback address. A
 * Process puts its child's two output streams on pipes; one thread for each appends to a string
 * under a shared mutex, and the waiting calls poll those strings. The exit status is collected
 * once, in WaitExit, which Stop and the destructor rely on. A Client owns one socket and a buffer
 * of bytes received but not yet consumed, from which the reading calls take replies in order.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace e2e {

std::string ServiceBinary() {
    const char* path = std::getenv("QUORVANE_BINARY");
    return path != nullptr ? path : "";
}

// An empty value counts as missing. ADD_FAILURE does not stop the test, so the caller goes on with
// an empty string.
std::string RequiredEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << name << " is not set: run the tests through scripts/run-tests (make test)";
        return {};
    }
    return value;
}

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of other children started meanwhile; a stray copy
    // of a write end would hold back end-of-file. The copies made on 1 and 2 do not carry the
    // flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order added, so the pipes must be copied to 1 and 2
    // before everything from 3 up is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child gets nothing else of ours: a listening socket of a test server left open
    // in it would keep accepting after the test closed its own.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Inherited entries that env overrides are left out, so the child sees a single value: with
    // PATH=/bin inherited and PATH=/x in env, only PATH=/x is passed.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        const bool overridden = std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == key; });
        if (!overridden) envStrings.push_back(entry);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // These pointers reach into envStrings, which must be complete by now: growing it later could
    // move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The path is used as it stands, without a search of PATH. Errors come back as the return
    // value and not in errno, hence strerror(rc) below.
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the readers would never see end-of-file and joining
    // them would hang.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        ADD_FAILURE() << "spawn " << path << ": " << std::strerror(rc);
        pid_ = -1;
        close(out[0]);
        close(err[0]);
        return;
    }
    // Each thread takes over its read end and closes it when done. Reading all the time also keeps
    // the child from blocking on a full pipe.
    outReader_ = std::thread([this, fd = out[0]] { collect(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { collect(fd, err_); });
}

// Stop comes first because the readers finish only when the write ends are closed. WaitExit may
// have joined them already, hence the joinable checks.
Process::~Process() {
    Stop();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

void Process::collect(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The lock covers only the append; held across the blocking read, it would stall Stdout
        // and Stderr while the child is silent.
        std::lock_guard lock(mu_);
        into.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
}

std::string Process::Stderr() {
    std::lock_guard lock(mu_);
    return err_;
}

std::string Process::Stdout() {
    std::lock_guard lock(mu_);
    return out_;
}

namespace {
// The condition is tested before the clock, so even a limit of zero gets one try.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}
}  // namespace

// The whole output so far is searched, so text printed before the call counts too.
bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
    return waitUntil([&] { return Stderr().find(text) != std::string::npos; }, limit);
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
    return waitUntil([&] { return Stdout().find(text) != std::string::npos; }, limit);
}

// A child can be reaped only once, so the status is kept for later calls. Death by signal is
// reported the shell's way: SIGTERM, 15, gives 143. The result is nullopt while the child still
// runs at the limit.
std::optional<int> Process::WaitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ < 0) return std::nullopt;
    waitUntil(
        [&] {
            int st = 0;
            const pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            }
            return false;
        },
        limit);
    // Joining here makes the captured output complete once a status is returned. Both threads are
    // started together, so one check serves for the two.
    if (status_ && outReader_.joinable()) {
        outReader_.join();
        errReader_.join();
    }
    return status_;
}

void Process::Stop() {
    // Once the child is reaped its pid may belong to another process, so no signal may be sent
    // after that.
    if (pid_ < 0 || status_) return;
    kill(pid_, SIGTERM);
    if (!WaitExit(10s)) {
        kill(pid_, SIGKILL);
        WaitExit(10s);
    }
}

// The probe is a real connection, closed on return, so the listener sees a client that comes and
// goes without a word.
bool PortTaken(int port) {
    Client probe(port);
    return probe.connected();
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
    return waitUntil([&] { return PortTaken(port); }, limit);
}

std::string Reply::get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string{} : it->second;
}

Client::Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

Client::~Client() { Close(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

void Client::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool Client::Send(std::string_view bytes) {
    if (fd_ < 0) return false;
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process. A send may take only part of the bytes, hence the offset.
        const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

void Client::ShutdownWrite() {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// False stands alike for a timeout, a close by the peer and an error. A limit of zero still picks
// up bytes that have already arrived.
bool Client::fill(std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// The limit covers the whole reply, not each wait. Bytes beyond it stay in buffer_ for the next
// call. Pass head for the reply to a HEAD request, whose Content-Length announces a body that is
// not sent.
std::optional<Reply> Client::Read(bool head, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    };
    for (;;) {
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(left())) return std::nullopt;
        }
        Reply reply;
        const std::string headText = buffer_.substr(0, headEnd);
        buffer_.erase(0, headEnd + 4);
        std::size_t lineEnd = headText.find("\r\n");
        reply.statusLine = headText.substr(0, lineEnd);
        // "HTTP/1.1 202" is 12 characters long and its code starts at offset 9; a shorter line
        // leaves the status as it was.
        if (reply.statusLine.size() >= 12) reply.status = std::atoi(reply.statusLine.c_str() + 9);
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = headText.find("\r\n", start);
            const std::string line = headText.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            // For a value of spaces only, the search gives npos and erase empties the string.
            value.erase(0, value.find_first_not_of(' '));
            reply.headers.emplace(name, value);
        }
        if (reply.status >= 100 && reply.status < 200) return reply;  // interim: no body
        std::size_t length = 0;
        if (!head && reply.has("content-length")) length = std::stoul(reply.get("content-length"));
        while (buffer_.size() < length) {
            if (!fill(left())) return std::nullopt;
        }
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return reply;
    }
}

std::optional<Reply> Client::ReadFinal(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     end - std::chrono::steady_clock::now()));
        std::optional<Reply> reply = Read(false, left);
        // Only 100 is passed over; another interim status, such as 103, goes to the caller. All
        // rounds share one deadline.
        if (!reply || reply->status != 100) return reply;
    }
}

bool Client::ClosedByPeer(std::chrono::milliseconds limit) {
    if (fd_ < 0) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
        // Bytes that arrive while waiting for the close are kept, so a later Read can still return
        // them.
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

// Returns what has come by the close or the limit, including bytes buffered by earlier calls, and
// leaves the buffer empty.
std::string Client::ReadUntilClosed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) break;
    }
    return std::exchange(buffer_, std::string());
}

// Each line in extraHeaders must end with its own CRLF, because the blank line that ends the head
// follows directly.
std::string PostMessage(const std::string& body, const std::string& target, const std::string& extraHeaders) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders + "\r\n" + body;
}

std::optional<Reply> Post(const std::string& body, int port) {
    Client c(port);
    if (!c.connected() || !c.Send(PostMessage(body))) return std::nullopt;
    return c.Read();
}

}  // namespace e2e
