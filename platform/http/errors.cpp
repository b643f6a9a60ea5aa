/*
 * Gives the library's error codes their text: a single shared category object turns a code's
 * integer back into an Error and picks the message.
 */
#include "platform/http/errors.h"

#include <string>

namespace http {
namespace {

class errorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http"; }

    std::string message(int value) const override {
        switch (static_cast<Error>(value)) {
            case Error::bodyNotAllowed:
                return "request method or response status code does not allow body";
            case Error::serverClosed:
                return "server closed";
            case Error::badAddress:
                return "listening address must be host:port";
            case Error::notListening:
                return "server is not listening";
        }
        // An error_code can carry any int, so values without a case above still get a text.
        return "http error " + std::to_string(value);
    }
};

}  // namespace

const boost::system::error_category& ErrorCategory() {
    // Categories built without an id compare by address, so codes match only if they share this
    // one object.
    static const errorCategory category;
    return category;
}

}  // namespace http
