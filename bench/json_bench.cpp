// Decoding one measurement body: the service's reader (through the route's awaitable
// entry point, and its synchronous core over the same bytes) beside simdjson's
// on-demand API and RapidJSON (tree and event interfaces), each filling the same
// six-field record from the same bytes. Each iteration decodes into a new record, as a
// request does.

#include "app/routers/metrics/endpoint.h"
#include "app/storage/clickhouse/tables/endpoints.h"
#include "platform/json/decode.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

using storage::EndpointMetric;

// The plain case: the six members in the record's own order, with nothing to skip and no escapes
// in the strings.
std::string typicalBody() {
    return R"({"timestamp":1700000000123,"service":"checkout-service","endpoint":"/api/v1/orders/checkout",)"
           R"("status_code":200,"response_time":1234,"method":"POST"})";
}

// Two known members, then 100 unknown ones, then the other four, so a reader must step over all
// the nested values before the record is full.
std::string unknownMembersBody() {
    std::string body = R"({"timestamp":1700000000123,"service":"checkout-service",)";
    for (int i = 0; i < 100; ++i) {
        body += "\"extra_" + std::to_string(i) +
                R"(":{"tags":["a","b",{"deep":[1,2.5,-3e2,null]}],"on":true,"note":"x\ny"},)";
    }
    body += R"("endpoint":"/api/v1/orders/checkout","status_code":200,"response_time":1234,"method":"POST"})";
    return body;
}

// Text of exactly size bytes, made of repeated words. None of its characters needs escaping, so it
// can be put between JSON quotes as it is.
std::string longText(std::size_t size, char seed) {
    std::string text;
    text.reserve(size);
    const std::string_view words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet, ", "consectetur ",
                                      "adipiscing ", "elit; "};
    // The seed picks the first word: 0 starts with "lorem ", 3 with "sit " and 5 with "consectetur
    // ". The cast keeps a negative char from turning into a huge index.
    for (std::size_t i = static_cast<unsigned char>(seed); text.size() < size; ++i) {
        text += words[i % 8];
    }
    // The last word may overshoot the size, so the text is cut back.
    text.resize(size);
    return text;
}

std::string longStringsBody() {
    // 1,048,576 / 3 - 60 is 349,465 bytes for each string. Three of them and the 105 bytes around
    // them make 1,048,500, just under 1 MiB.
    const std::size_t each = (1u << 20) / 3 - 60;
    return R"({"timestamp":1700000000123,"service":")" + longText(each, 0) + R"(","endpoint":")" +
           longText(each, 3) + R"(","status_code":200,"response_time":1234,"method":")" + longText(each, 5) + "\"}";
}

// All three bodies are built at the first call and live until the process ends, so views of them
// stay valid. which must be 0, 1 or 2; it is not checked.
const std::string& body(int which) {
    static const std::string bodies[] = {typicalBody(), unknownMembersBody(), longStringsBody()};
    return bodies[which];
}

// Used by the synchronous benchmark only; the route benchmark goes through the route's own table.
// A field changed in one must be changed in the other, or the two no longer do the same work.
constexpr json::Field kFields[] = {
    json::Bind<&EndpointMetric::Timestamp>("timestamp"), json::Bind<&EndpointMetric::Service>("service"),
    json::Bind<&EndpointMetric::Endpoint>("endpoint"),   json::Bind<&EndpointMetric::StatusCode>("status_code"),
    json::Bind<&EndpointMetric::ResponseTime>("response_time"), json::Bind<&EndpointMetric::Method>("method"),
};

// A body already in memory, handed out as fast as the reader asks.
class MemoryBody final : public json::BodyStream {
public:
    // Keeps a view and no copy, so the text must outlive the stream.
    explicit MemoryBody(std::string_view bytes) : bytes_(bytes) {}
    boost::asio::awaitable<json::ReadResult> Read(std::span<char> into) override {
        const std::size_t n = std::min(into.size(), bytes_.size() - at_);
        std::memcpy(into.data(), bytes_.data() + at_, n);
        at_ += n;
        // The end is reported together with the last bytes, not by a further empty read. A body
        // that fits into the reader's buffer is thus complete after one call. Nothing here
        // suspends.
        co_return json::ReadResult{n, at_ == bytes_.size(), {}};
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

void finish(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["body_bytes"] = static_cast<double>(text.size());
}

// The route's entry point, awaited from a running coroutine as the handler does.
void BM_Quorvane_Route(benchmark::State& state) {
    const std::string& text = body(static_cast<int>(state.range(0)));
    boost::asio::io_context context;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            // The loop sits inside the coroutine, so the spawn and the context's start are paid
            // once and not in each iteration.
            for (auto _ : state) {
                EndpointMetric metric;
                MemoryBody stream(text);
                if (!co_await routers::DecodeEndpointMetric(stream, metric)) state.SkipWithError("decode failed");
                benchmark::DoNotOptimize(metric);
            }
        },
        boost::asio::detached);
    // Returns once the coroutine has finished, so what it captured by reference is still alive
    // while it runs.
    context.run();
    finish(state, text);
}

// The same bytes without a stream or a coroutine, so the distance to the route benchmark shows
// what reading through the awaitable interface costs.
void BM_Quorvane_Text(benchmark::State& state) {
    const std::string& text = body(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        EndpointMetric metric;
        if (!json::DecodeText(text, kFields, metric)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(metric);
    }
    finish(state, text);
}

void BM_Simdjson_OnDemand(benchmark::State& state) {
    const std::string& text = body(static_cast<int>(state.range(0)));
    // simdjson may read beyond the end of its input and needs padding there. The copy is made
    // once, outside the timed loop.
    const simdjson::padded_string padded(text);
    // Kept across iterations so that its internal buffers are reused.
    simdjson::ondemand::parser parser;
    for (auto _ : state) {
        EndpointMetric metric;
        bool ok = true;
        simdjson::ondemand::document doc;
        simdjson::ondemand::object object;
        // get returns an error code, where zero means success; the object is asked for only if the
        // document was opened.
        if (parser.iterate(padded).get(doc) || doc.get_object().get(object)) {
            state.SkipWithError("parse failed");
            break;
        }
        // The on-demand API parses as it goes: each value is read while its field is current, and
        // values under unknown keys are stepped over by the iteration.
        for (auto field : object) {
            std::string_view key;
            if (field.unescaped_key().get(key)) { ok = false; break; }
            auto value = field.value();
            std::string_view s;
            if (key == "timestamp") {
                // The error code is negated, so one failed conversion turns ok false and later
                // successes cannot turn it back.
                ok &= !value.get_int64().get(metric.Timestamp);
            } else if (key == "service") {
                ok &= !value.get_string().get(s);
                // s points into memory of the parser or the input, so the text is copied into the
                // record.
                metric.Service.assign(s);
            } else if (key == "endpoint") {
                ok &= !value.get_string().get(s);
                metric.Endpoint.assign(s);
            } else if (key == "status_code") {
                ok &= !value.get_int64().get(metric.StatusCode);
            } else if (key == "response_time") {
                ok &= !value.get_int64().get(metric.ResponseTime);
            } else if (key == "method") {
                ok &= !value.get_string().get(s);
                metric.Method.assign(s);
            }
        }
        if (!ok) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(metric);
    }
    finish(state, text);
}

void BM_RapidJSON_Document(benchmark::State& state) {
    const std::string& text = body(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        EndpointMetric metric;
        rapidjson::Document doc;
        // RapidJSON does not check UTF-8 unless told to, while simdjson does; the flag keeps the
        // comparison even.
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
        if (doc.HasParseError() || !doc.IsObject()) {
            state.SkipWithError("parse failed");
            break;
        }
        auto integer = [&](const char* key, std::int64_t& out) {
            // FindMember searches from the first member on. In the body with unknown members,
            // "endpoint" comes after 102 others. A missing member or one of another type leaves
            // the field at its default.
            auto it = doc.FindMember(key);
            if (it != doc.MemberEnd() && it->value.IsInt64()) out = it->value.GetInt64();
        };
        auto string = [&](const char* key, std::string& out) {
            auto it = doc.FindMember(key);
            if (it != doc.MemberEnd() && it->value.IsString())
                out.assign(it->value.GetString(), it->value.GetStringLength());
        };
        integer("timestamp", metric.Timestamp);
        string("service", metric.Service);
        string("endpoint", metric.Endpoint);
        integer("status_code", metric.StatusCode);
        integer("response_time", metric.ResponseTime);
        string("method", metric.Method);
        benchmark::DoNotOptimize(metric);
    }
    finish(state, text);
}

// RapidJSON's event interface: no tree, closest in kind to the service's reader.
struct MetricHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MetricHandler> {
    EndpointMetric* metric = nullptr;
    // Counts open objects and arrays, so it is 1 directly inside the outermost one.
    int depth = 0;
    // Where the next value goes. Key sets at most one of integer and string, and both are null
    // when the value is to be ignored.
    std::int64_t* integer = nullptr;
    std::string* string = nullptr;

    // Clearing the targets keeps a nested value out of the field: for "service":{"x":"y"} Key sets
    // string, this call clears it, and "y" is dropped.
    bool StartObject() { ++depth; integer = nullptr; string = nullptr; return true; }
    bool EndObject(rapidjson::SizeType) { --depth; return true; }
    bool StartArray() { ++depth; integer = nullptr; string = nullptr; return true; }
    bool EndArray(rapidjson::SizeType) { --depth; return true; }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        integer = nullptr;
        string = nullptr;
        // Only members of the outermost object count; a nested member named "method" must not fill
        // the record.
        if (depth != 1) return true;
        const std::string_view key(s, n);
        if (key == "timestamp") integer = &metric->Timestamp;
        else if (key == "service") string = &metric->Service;
        else if (key == "endpoint") string = &metric->Endpoint;
        else if (key == "status_code") integer = &metric->StatusCode;
        else if (key == "response_time") integer = &metric->ResponseTime;
        else if (key == "method") string = &metric->Method;
        return true;
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        // A string under an integer key finds string null and is dropped without an error.
        if (string != nullptr) string->assign(s, n);
        string = nullptr;
        integer = nullptr;
        return true;
    }
    // RapidJSON picks the callback by sign and size, so 200 arrives as Uint; both narrow forms
    // share the store in Int64.
    bool Int(int v) { return Int64(v); }
    bool Uint(unsigned v) { return Int64(v); }
    bool Int64(std::int64_t v) {
        if (integer != nullptr) *integer = v;
        integer = nullptr;
        string = nullptr;
        return true;
    }
    // Null, booleans and doubles end up here; the target is cleared and the field keeps its
    // default.
    bool Default() { integer = nullptr; string = nullptr; return true; }
};

void BM_RapidJSON_Events(benchmark::State& state) {
    const std::string& text = body(static_cast<int>(state.range(0)));
    rapidjson::Reader reader;
    for (auto _ : state) {
        EndpointMetric metric;
        // A new handler for each parse starts with depth 0 and no target.
        MetricHandler handler;
        handler.metric = &metric;
        rapidjson::MemoryStream stream(text.data(), text.size());
        // Parsing stops after the first complete value, so bytes behind it are no error, in line
        // with the route, which also decodes just the first value.
        if (reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag>(stream, handler)
                .IsError()) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(metric);
    }
    finish(state, text);
}

void bodies(benchmark::internal::Benchmark* b) {
    // The argument is the index that body takes, so a new body needs an entry in both places.
    b->ArgName("body")->Arg(0)->Arg(1)->Arg(2);  // 0 typical, 1 100 unknown nested members, 2 1 MiB of long strings
}

BENCHMARK(BM_Quorvane_Route)->Apply(bodies);
BENCHMARK(BM_Quorvane_Text)->Apply(bodies);
BENCHMARK(BM_Simdjson_OnDemand)->Apply(bodies);
BENCHMARK(BM_RapidJSON_Document)->Apply(bodies);
BENCHMARK(BM_RapidJSON_Events)->Apply(bodies);

}  // namespace

BENCHMARK_MAIN();
