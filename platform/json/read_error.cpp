/*
 * Gives ReadErrc values a boost error category, so that a failed read travels as an ordinary
 * error_code with its own message text.
 */
#include "platform/json/read_error.h"

#include <string>

namespace json {
namespace {

class ReadCategoryImpl final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "json.read"; }

    std::string message(int value) const override {
        switch (static_cast<ReadErrc>(value)) {
        case ReadErrc::endOfInput: return "no JSON value before the end of the input";
        case ReadErrc::unexpectedEnd: return "the input ended inside a JSON value";
        case ReadErrc::syntax: return "JSON syntax error";
        case ReadErrc::notObject: return "the JSON value is neither an object nor null";
        case ReadErrc::mismatch: return "a JSON member does not fit its field";
        }
        // Reached by numbers outside ReadErrc, such as 0, since an error_code can pair any int
        // with this category.
        return "unknown JSON read error";
    }
};

}  // namespace

const boost::system::error_category& ReadCategory() noexcept {
    // A single instance, because categories are compared by address.
    static const ReadCategoryImpl category;
    return category;
}

}  // namespace json
