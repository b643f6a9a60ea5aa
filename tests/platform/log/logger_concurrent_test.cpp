#include "platform/log/logger.h"

#include "tests/platform/log/log_pipe.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <limits.h>

namespace {

constexpr int kThreads = 16;
constexpr int kLinesPerThread = 400;
constexpr std::size_t kHeaderSize = 20;  // "YYYY/MM/DD HH:MM:SS "

// Most lines are short; some pass PIPE_BUF, beyond which the kernel no longer keeps a
// write whole, and some pass the pipe's capacity, so the writer meets short writes.
std::size_t fillFor(int seq) {
    if (seq % 40 == 0) return 200000;
    if (seq % 8 == 0) return PIPE_BUF + 1000;
    return 10 + static_cast<std::size_t>(seq % 50);
}

char fillChar(int thread) { return static_cast<char>('A' + thread); }

bool headerWellFormed(std::string_view h) {
    if (h.size() != kHeaderSize) return false;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const char c = h[i];
        switch (i) {
            case 4: case 7: if (c != '/') return false; break;
            case 10: case 19: if (c != ' ') return false; break;
            case 13: case 16: if (c != ':') return false; break;
            default: if (c < '0' || c > '9') return false;
        }
    }
    return true;
}

TEST(LoggerConcurrent, LinesOfManyThreadsThroughAPipeStayWhole) {
    LogPipe pipe;
    logx::Logger logger({pipe.writeFd(), {}, {}});

    std::string received;
    std::thread reader([&] { received = pipe.ReadToEnd(); });

    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&logger, t] {
            for (int seq = 0; seq < kLinesPerThread; ++seq) {
                const std::string fill(fillFor(seq), fillChar(t));
                if (seq % 2 == 0) {
                    logger.Printf("t{} s{} {}", t, seq, fill);
                } else {
                    logger.Print("t" + std::to_string(t) + " s" + std::to_string(seq) + " " + fill);
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    pipe.closeWrite();
    reader.join();

    // Every line must be exactly one whole message: the header, "t<thread> s<seq> ", then
    // the thread's own letter as often as that line asked for, then the line feed. And
    // each thread's lines must all be there, in the order it wrote them.
    std::vector<int> nextSeq(kThreads, 0);
    std::size_t pos = 0;
    int lines = 0;
    while (pos < received.size()) {
        const std::size_t end = received.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "unterminated tail at byte " << pos;
        const std::string_view line(received.data() + pos, end - pos);
        pos = end + 1;
        ++lines;
        ASSERT_GT(line.size(), kHeaderSize) << "line " << lines;
        ASSERT_TRUE(headerWellFormed(line.substr(0, kHeaderSize))) << "line " << lines;
        int t = -1;
        int seq = -1;
        int consumed = 0;
        const std::string message(line.substr(kHeaderSize));
        ASSERT_EQ(std::sscanf(message.c_str(), "t%d s%d %n", &t, &seq, &consumed), 2) << "line " << lines;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(seq, nextSeq[static_cast<std::size_t>(t)]) << "thread " << t;
        ++nextSeq[static_cast<std::size_t>(t)];
        const std::string_view fill = std::string_view(message).substr(static_cast<std::size_t>(consumed));
        ASSERT_EQ(fill.size(), fillFor(seq)) << "thread " << t << " seq " << seq;
        ASSERT_EQ(fill.find_first_not_of(fillChar(t)), std::string_view::npos) << "thread " << t << " seq " << seq;
    }
    EXPECT_EQ(lines, kThreads * kLinesPerThread);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextSeq[static_cast<std::size_t>(t)], kLinesPerThread);
}

}  // namespace
