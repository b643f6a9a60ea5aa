/*
 * Turns the client's error values into text and into exceptions. Errc values become standard error
 * codes through a single category object, and Error::Message puts either such a code with its
 * detail or a server exception into one line. That same line is what a caller sees when
 * Result::value() throws.
 */
#include "platform/clickhouse/error.h"

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include <stdexcept>

namespace clickhouse {

namespace {

class category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "clickhouse"; }

    // The switch has no default, so a compiler can warn when a new Errc lacks a text. A number
    // outside the enumeration, such as 0 or 18, falls through to the last return.
    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::emptyHandle: return "no ClickHouse client: the start-up connection failed";
            case Errc::acquireTimeout: return "timed out waiting for a free connection slot";
            case Errc::dialTimeout: return "timed out opening the connection";
            case Errc::helloTimeout: return "timed out in the hello exchange";
            case Errc::readTimeout: return "timed out waiting for the server's answer";
            case Errc::insertTimeout: return "the insert did not end in time";
            case Errc::unexpectedPacket: return "unexpected packet from the server";
            case Errc::endOfStream: return "unexpected end of stream from the server";
            case Errc::malformedPacket: return "malformed packet from the server";
            case Errc::revisionTooOld: return "server protocol revision too old";
            case Errc::unknownTimeZone: return "server time zone not in the time-zone database";
            case Errc::unsupportedType: return "unsupported column type";
            case Errc::refusedHeader: return "header block refused";
            case Errc::valueCountMismatch: return "value count differs from the header's column count";
            case Errc::valueRefused: return "value not taken by its column";
            case Errc::batchInvalid: return "batch is invalid or already sent";
            case Errc::connectionClosed: return "connection closed by the server";
        }
        return "unknown clickhouse error";
    }
};

}  // namespace

const boost::system::error_category& Category() noexcept {
    // Error codes compare equal only if their categories match, and categories are compared by
    // identity, so the whole process has to share this one object.
    static const category instance;
    return instance;
}

// A server exception with code 60, name A and message B reads "code: 60, A: B"; its stack trace
// and nested records are left out.
std::string Error::Message() const {
    if (const ServerException* e = Exception()) {
        return fmt::format("code: {}, {}: {}", e->code, e->name, e->message);
    }
    const Local& local = std::get<Local>(value_);
    if (local.detail.empty()) {
        return local.code.message();
    }
    return fmt::format("{}: {}", local.code.message(), local.detail);
}

// Boost's result finds this function by argument-dependent lookup. Only the text survives in the
// exception, so code that needs the Errc or the server's code has to inspect the Result instead.
void throw_exception_from_error(const Error& error, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(error.Message()), loc);
}

}  // namespace clickhouse
