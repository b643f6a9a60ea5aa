// The root source file is taken in whole: its handler wrapper is a template, and this
// test gives it fake route handlers of its own.
#include "main.cpp"

#include "tests/platform/log/log_pipe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/errc.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A monotonic clock that moves only when a test moves it.
struct FakeClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<FakeClock>;
    // One value for the whole process, shared by all tests; serve sets it anew for each request.
    static inline duration current{};
    static time_point now() { return time_point(current); }
};

// Together these give 3501us, shown as 3.501ms. A wrapper that stopped the clock before handing
// over the status would log 3.5ms instead.
constexpr auto kRouteTime = 3500us;
constexpr auto kHandOverTime = 1us;
constexpr std::string_view kHeader = "2025/01/02 03:04:05 ";

// Records what the wrapper hands over and refuses what the server refuses: a status
// outside 100..999 is a fault, a body after a status that allows none is an error.
class FakeWriter : public http::ResponseWriter {
public:
    boost::beast::http::fields& Header() override { return fields_; }

    void WriteHeader(std::int64_t status) override {
        // Throws before anything is recorded, so a refused status leaves the list empty and the
        // fake clock where it was.
        if (status < 100 || status > 999) {
            throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
        }
        statuses.push_back(status);
        FakeClock::current += kHandOverTime;  // the hand-over belongs to the request's time
    }

    boost::system::error_code Write(std::string_view bytes) override {
        // Counted before the status check, so a refused write still shows up as an attempt while
        // body stays empty.
        ++writes;
        // Without a status the write counts as a 200; otherwise the latest one decides.
        const std::int64_t status = statuses.empty() ? 200 : statuses.back();
        if (status == 101 || status == 204 || status == 304) {
            return make_error_code(boost::system::errc::operation_not_permitted);
        }
        body.append(bytes);
        return {};
    }

    std::vector<std::int64_t> statuses;
    int writes = 0;
    std::string body;

private:
    boost::beast::http::fields fields_;
};

// V has to be named by the caller, because std::nullopt gives the compiler nothing to deduce it
// from.
template <typename V>
auto routeReturning(std::optional<V> response, std::int64_t status) {
    // The captures live in the lambda object, not in the coroutine's frame. That object must
    // therefore outlive the task, since response and status are read only once the task runs.
    return [response, status](http::Request&) -> boost::asio::awaitable<RouteResult<V>> {
        FakeClock::current += kRouteTime;
        co_return RouteResult<V>{response, status};
    };
}

// What one request through a wrapped handler left behind.
struct Outcome {
    // Null when the task ended normally.
    std::exception_ptr escaped;
    FakeWriter writer;
    std::string log;
};

// Serves one request with `handler`, the process logger pointed at a pipe with a fixed
// wall clock, and collects the writer's record and the log. With `dropHandler` the
// handler is destroyed after it has made the request's task and before that task runs.
Outcome serve(http::Handler handler, std::string_view target = "/api/v1/metrics/endpoint",
              bool dropHandler = false) {
    Outcome out;
    LogPipe pipe;
    // The fixed instant with a zero offset produces exactly the text of kHeader.
    logx::Logger logger({pipe.writeFd(),
                         [] {
                             return logx::WallTime(std::chrono::sys_days(std::chrono::year{2025} / 1 / 2)) + 3h +
                                    4min + 5s;
                         },
                         [](std::int64_t) { return std::int64_t{0}; }});
    // This changes process-wide state, so two calls of serve must not overlap.
    logx::Logger* previous = logx::SetStandard(&logger);

    http::Request request;
    request.method = "POST";
    request.target = std::string(target);
    EXPECT_TRUE(http::ParseTarget(target, request.url));
    // Starting every request at the same nonzero time keeps earlier requests out of the result. A
    // wrapper that logged the clock reading instead of the difference would show over an hour.
    FakeClock::current = 1h;

    boost::asio::io_context ctx;
    bool done = false;
    // Asio awaitables start suspended: this call builds the task, and its body first runs inside
    // ctx.run().
    auto task = handler(out.writer, request);
    // The parameter was passed by value, so this destroys serve's own copy and leaves the caller's
    // handler alone.
    if (dropHandler) handler = nullptr;
    // Asio delivers an exception that leaves the task here instead of throwing it from run(), so
    // it can be kept for the test.
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
        out.escaped = e;
        done = true;
    });
    ctx.run();
    // run() also returns when it merely has no work left, so the flag proves that the task reached
    // its end.
    EXPECT_TRUE(done);

    // Has to happen while logger still exists, and on every path; the checks above are EXPECTs,
    // which do not leave the function early.
    logx::SetStandard(previous);
    // Drain closes the write end, so it comes after the last line the request can log.
    out.log = pipe.Drain();
    return out;
}

std::string accessLine(std::string_view url, std::int64_t status, std::string_view duration) {
    return std::string(kHeader) + std::string(url) + " " + std::to_string(status) + " " + std::string(duration) + "\n";
}

TEST(HandlerWrapper, AbsentResponseWritesTheStatusOnlyThenOneAccessLine) {
    for (std::int64_t status : {202, 400, 500}) {
        SCOPED_TRACE(status);
        const Outcome o = serve(handlerWrapper<FakeClock>(routeReturning<json::Value>(std::nullopt, status)));
        ASSERT_EQ(o.escaped, nullptr);
        // Comparing the whole vector also proves that the status was sent only once.
        EXPECT_EQ(o.writer.statuses, std::vector<std::int64_t>{status});
        EXPECT_EQ(o.writer.writes, 0) << "no body write for an absent response";
        // The elapsed time covers the route handler and the hand-over of the status.
        EXPECT_EQ(o.log, accessLine("/api/v1/metrics/endpoint", status, "3.501ms"));
    }
}

// The log keeps the target's spelling: the query is not reordered and %65 is not decoded. Only the
// absolute form differs from its input, with the scheme in lower case and the password removed
// while the user name stays.
TEST(HandlerWrapper, AccessLineShowsTheUrlAsReceived) {
    const struct {
        const char* name;
        std::string_view target;
        std::string_view url;
    } cases[] = {
        {"query order kept", "/api/v1/metrics/endpoint?b=2&a=1", "/api/v1/metrics/endpoint?b=2&a=1"},
        {"lone question mark kept", "/api/v1/metrics/endpoint?", "/api/v1/metrics/endpoint?"},
        {"escapes kept", "/api/v1/metrics/%65ndpoint", "/api/v1/metrics/%65ndpoint"},
        {"absolute without password", "HTTP://bob:pw@h:1239/api/v1/metrics/endpoint",
         "http://bob@h:1239/api/v1/metrics/endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = serve(handlerWrapper<FakeClock>(routeReturning<json::Value>(std::nullopt, 202)), c.target);
        EXPECT_EQ(o.log, accessLine(c.url, 202, "3.501ms"));
    }
}

TEST(HandlerWrapper, PresentResponseIsEncodedAsTheBody) {
    {
        SCOPED_TRACE("present null");
        // An optional holding a JSON null is present, unlike std::nullopt, so the body is the four
        // bytes "null".
        const Outcome o = serve(handlerWrapper<FakeClock>(routeReturning<json::Value>(json::Value(nullptr), 200)));
        ASSERT_EQ(o.escaped, nullptr);
        EXPECT_EQ(o.writer.statuses, std::vector<std::int64_t>{200});
        EXPECT_EQ(o.writer.body, "null");
        EXPECT_EQ(o.log, accessLine("/api/v1/metrics/endpoint", 200, "3.501ms"));
    }
    {
        SCOPED_TRACE("object");
        const json::Value value(json::Object{{"ok", true}, {"note", "<b>"}});
        const Outcome o = serve(handlerWrapper<FakeClock>(routeReturning<json::Value>(value, 201)));
        EXPECT_EQ(o.writer.statuses, std::vector<std::int64_t>{201});
        EXPECT_EQ(o.writer.body, R"({"ok":true,"note":"\u003cb\u003e"})");
    }
    {
        SCOPED_TRACE("a plain string as the response type");
        // An empty string is a present response too and encodes as two quotes. The test also shows
        // that V need not be json::Value.
        const Outcome o = serve(handlerWrapper<FakeClock>(routeReturning<std::string>(std::string(), 200)));
        EXPECT_EQ(o.writer.body, "\"\"");
    }
}

// The route asks for 201 but only 500 reaches the writer, so encoding must be finished before any
// status is sent. If the order were reversed, the list would start with 201.
TEST(HandlerWrapper, UnencodableResponseGives500AndTwoLinesInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Outcome o = serve(handlerWrapper<FakeClock>(routeReturning<double>(nan, 201)));
    ASSERT_EQ(o.escaped, nullptr);
    EXPECT_EQ(o.writer.statuses, std::vector<std::int64_t>{500});
    EXPECT_EQ(o.writer.body, "");
    // The error line comes first, and the time still covers a single hand-over.
    EXPECT_EQ(o.log, std::string(kHeader) + "Error marshalling response\n" +
                         accessLine("/api/v1/metrics/endpoint", 500, "3.501ms"));
}

// The value encodes well and the status goes out; then the writer turns the body down. The one
// counted write shows that it was tried, and the log gains no line for the error.
TEST(HandlerWrapper, RefusedBodyWriteIsIgnored) {
    const Outcome o = serve(handlerWrapper<FakeClock>(routeReturning<json::Value>(json::Value(1), 204)));
    ASSERT_EQ(o.escaped, nullptr);
    EXPECT_EQ(o.writer.statuses, std::vector<std::int64_t>{204});
    EXPECT_EQ(o.writer.writes, 1);
    EXPECT_EQ(o.log, accessLine("/api/v1/metrics/endpoint", 204, "3.501ms"));
}

// 103 lies within the range the writer accepts, and the wrapper treats it like any other status,
// with its own access line.
TEST(HandlerWrapper, InterimStatusIsPassedToTheWriter) {
    const Outcome o = serve(handlerWrapper<FakeClock>(routeReturning<json::Value>(std::nullopt, 103)));
    ASSERT_EQ(o.escaped, nullptr);
    EXPECT_EQ(o.writer.statuses, std::vector<std::int64_t>{103});
    EXPECT_EQ(o.log, accessLine("/api/v1/metrics/endpoint", 103, "3.501ms"));
}

TEST(HandlerWrapper, FaultsPassThroughAndLeaveNoAccessLine) {
    // 99 and 1000 are the nearest values outside the accepted range.
    for (std::int64_t status : {99, 1000, -1}) {
        SCOPED_TRACE(status);
        const Outcome o = serve(handlerWrapper<FakeClock>(routeReturning<json::Value>(std::nullopt, status)));
        ASSERT_NE(o.escaped, nullptr);
        EXPECT_THROW(std::rethrow_exception(o.escaped), std::invalid_argument);
        EXPECT_TRUE(o.writer.statuses.empty());
        // The exception leaves the task before the access line is written, so the log stays empty.
        EXPECT_EQ(o.log, "");
    }
    {
        SCOPED_TRACE("fault inside the route handler");
        auto failing = [](http::Request&) -> boost::asio::awaitable<RouteResult<json::Value>> {
            throw std::runtime_error("route failed");
            // Never reached, but it makes the lambda a coroutine. Without it the lambda would be a
            // plain function that throws when called, not when its task is awaited.
            co_return RouteResult<json::Value>{std::nullopt, 202};
        };
        const Outcome o = serve(handlerWrapper<FakeClock>(failing));
        ASSERT_NE(o.escaped, nullptr);
        EXPECT_THROW(std::rethrow_exception(o.escaped), std::runtime_error);
        EXPECT_TRUE(o.writer.statuses.empty());
        EXPECT_EQ(o.log, "");
    }
}

TEST(HandlerWrapper, RequestDoesNotDependOnTheHandlerObjectThatStartedIt) {
    // The server may call a copy of the handler that goes away while the request's task
    // still runs (caught by the sanitizer build if the task pointed into that copy).
    const http::Handler handler = handlerWrapper<FakeClock>(routeReturning<json::Value>(json::Value("x"), 200));
    // The second round checks that the original handler still works after a copy of it has served
    // a request and been destroyed.
    for (int round = 0; round < 2; ++round) {
        const Outcome o = serve(handler, "/api/v1/metrics/endpoint", true);
        ASSERT_EQ(o.escaped, nullptr);
        EXPECT_EQ(o.writer.body, "\"x\"");
        EXPECT_EQ(o.log, accessLine("/api/v1/metrics/endpoint", 200, "3.501ms"));
    }
}

TEST(HandlerWrapper, DefaultClockIsTheMonotonicOne) {
    // No clock is named, so real time is measured and the steps added to FakeClock do not count.
    const Outcome o = serve(handlerWrapper(routeReturning<json::Value>(std::nullopt, 202)));
    ASSERT_EQ(o.escaped, nullptr);
    const std::string prefix = std::string(kHeader) + "/api/v1/metrics/endpoint 202 ";
    // Stops here on a mismatch, because substr below throws if the log is shorter than the prefix.
    ASSERT_EQ(o.log.compare(0, prefix.size(), prefix), 0) << o.log;
    const std::string duration = o.log.substr(prefix.size());
    // Some real, positive time passed: a number and a unit, never a minus sign.
    EXPECT_NE(duration.find_first_of("0123456789"), std::string::npos);
    EXPECT_EQ(duration.find('-'), std::string::npos);
    EXPECT_EQ(duration.back(), '\n');
    // A second log line would bring a space with its header, so this also proves that there is
    // just one line.
    EXPECT_EQ(duration.find(' '), std::string::npos);
}

}  // namespace
