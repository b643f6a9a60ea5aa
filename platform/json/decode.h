#pragma once

#include "platform/json/body_stream.h"
#include "platform/json/fields.h"
#include "platform/json/read_error.h"
#include "platform/json/read_settings.h"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>

namespace json {

namespace detail {
boost::asio::awaitable<DecodeResult> decodeFirstValue(BodyStream& body, std::span<const Field> fields,
                                                      void* record, ReadSettings settings);
DecodeResult decodeText(std::string_view text, std::span<const Field> fields, void* record,
                        ReadSettings settings);
}  // namespace detail

// Reads the first JSON value of `body` (see ReadFirstValue) and, once it is complete,
// fills `record` from it through `fields` (see FillRecord). Nothing after the value is
// read. A value that breaks the grammar anywhere leaves every field as it was. The
// fields must be fields of Record.
template <class Record>
boost::asio::awaitable<DecodeResult> DecodeFirstValue(BodyStream& body, std::span<const Field> fields,
                                                      Record& record, ReadSettings settings = {}) {
    return detail::decodeFirstValue(body, fields, &record, settings);
}

// The same for a stream that holds exactly `text`.
template <class Record>
DecodeResult DecodeText(std::string_view text, std::span<const Field> fields, Record& record,
                        ReadSettings settings = {}) {
    return detail::decodeText(text, fields, &record, settings);
}

}  // namespace json
