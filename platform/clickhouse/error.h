#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace clickhouse {

// The error the server sends in place of an answer. The first record is the exception
// itself; the records that followed it on the wire are its nested list, in wire order.
struct ServerException {
    std::int32_t code = 0;
    std::string name;
    std::string message;     // without a leading "name:" and trimmed at both ends
    std::string stackTrace;  // as received
    std::vector<ServerException> nested;
};

// The client's own failures.
enum class Errc {
    emptyHandle = 1,       // the process has no client
    acquireTimeout,        // no free slot within the acquire limit
    dialTimeout,           // resolve, TCP and TLS did not finish in time
    helloTimeout,          // the hello exchange did not finish in time
    readTimeout,           // an answer did not arrive in time
    insertTimeout,         // the insert did not end in time
    unexpectedPacket,      // a packet code that does not belong where it came
    endOfStream,           // the server ended the exchange before the expected packet
    malformedPacket,       // a packet that cannot be decoded (cut short, bad flag, huge length)
    revisionTooOld,        // the server's protocol revision is below the minimum
    unknownTimeZone,       // the server's time-zone name is not in the time-zone database
    unsupportedType,       // a column type the client cannot encode or decode
    refusedHeader,         // a header block the client does not take
    valueCountMismatch,    // the row has another number of values than the header columns
    valueRefused,          // a value that its column does not take
    batchInvalid,          // the batch was refused before, or already sent
    connectionClosed,      // the peer closed the connection
};

const boost::system::error_category& Category() noexcept;

inline boost::system::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), Category()};
}

// Every failure of the client: either a server exception or a local error code with an
// optional detail text. A server exception is never wrapped, so IsServerException()
// tells it apart without unwrapping anything.
class Error {
public:
    // An empty local error; boost::system::result needs it to hand out error() by value.
    Error() : Error(boost::system::error_code{}) {}
    Error(boost::system::error_code code, std::string detail = {})
        : value_(Local{code, std::move(detail)}) {}
    Error(Errc code, std::string detail = {}) : Error(make_error_code(code), std::move(detail)) {}
    Error(ServerException exception) : value_(std::move(exception)) {}

    bool IsServerException() const noexcept { return std::holds_alternative<ServerException>(value_); }

    // The server exception, or null for a local error.
    const ServerException* Exception() const noexcept { return std::get_if<ServerException>(&value_); }

    // The local error code; empty for a server exception.
    boost::system::error_code Code() const noexcept {
        const Local* local = std::get_if<Local>(&value_);
        return local != nullptr ? local->code : boost::system::error_code{};
    }

    bool Is(Errc e) const noexcept { return Code() == make_error_code(e); }

    // A readable text of the error, for diagnostics only.
    std::string Message() const;

private:
    struct Local {
        boost::system::error_code code;
        std::string detail;
    };
    std::variant<Local, ServerException> value_;
};

template <class T>
using Result = boost::system::result<T, Error>;

// Called by Result<T>::value() on an error.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

}  // namespace clickhouse

namespace boost::system {
template <>
struct is_error_code_enum<clickhouse::Errc> : std::true_type {};
}  // namespace boost::system
