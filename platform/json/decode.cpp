#include "platform/json/decode.h"

#include "platform/json/scanner.h"
#include "platform/json/value_reader.h"

namespace json::detail {

boost::asio::awaitable<DecodeResult> decodeFirstValue(BodyStream& body, std::span<const Field> fields,
                                                      void* record, ReadSettings settings) {
    RecordFiller filler(fields, record);
    ValueReader reader(settings, &filler);
    // The loop of ReadFirstValue, without a coroutine of its own on every request.
    ReadStep step;
    do {
        step = AfterRead(reader, co_await body.Read(reader.FreeSpace()));
    } while (!step.done);
    if (!step.result) {
        co_return step.result;
    }
    co_return DecodeResult{filler.Finish(reader.Data(), reader.Value()), 0};
}

DecodeResult decodeText(std::string_view text, std::span<const Field> fields, void* record,
                        ReadSettings settings) {
    RecordFiller filler(fields, record);
    Scanner scanner(settings, &filler);
    ScanStatus status = scanner.Scan(text.data(), text.size());
    if (status == ScanStatus::needMore) {
        status = scanner.Finish();
    }
    if (status != ScanStatus::complete) {
        return ScanResult(status, scanner.ErrorOffset());
    }
    const std::string_view value =
        text.substr(scanner.ValueBegin(), scanner.ValueEnd() - scanner.ValueBegin());
    return DecodeResult{filler.Finish(text.data(), value), 0};
}

}  // namespace json::detail
