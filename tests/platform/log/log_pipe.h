#pragma once

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

// A pipe whose write end a logger writes to; Drain closes that end and reads the rest.
// A reader thread keeps a writer that fills the pipe from blocking for good.
class LogPipe {
public:
    LogPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readFd_ = fds[0];
        writeFd_ = fds[1];
    }
    LogPipe(const LogPipe&) = delete;
    LogPipe& operator=(const LogPipe&) = delete;
    ~LogPipe() {
        closeWrite();
        if (readFd_ >= 0) ::close(readFd_);
    }

    int writeFd() const { return writeFd_; }

    void closeWrite() {
        if (writeFd_ >= 0) ::close(writeFd_);
        writeFd_ = -1;
    }

    std::string Drain() {
        closeWrite();
        return ReadToEnd();
    }

    // Reads until every write end is closed; may run on a thread of its own.
    std::string ReadToEnd() {
        std::string all;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(readFd_, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};
