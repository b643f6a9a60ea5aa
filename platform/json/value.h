#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;

using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members keep the order in which they were added; the writer writes them that way.
using Object = std::vector<Member>;

// A value to be written as JSON: null, a boolean, a signed or unsigned 64-bit integer,
// a double, a string, an array or an object. A default-made value is null.
class Value {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                                 Array, Object>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool>)
    Value(T i) : v_(static_cast<std::int64_t>(i)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
    template <std::floating_point T>
    Value(T d) : v_(static_cast<double>(d)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }

    // The held alternative, or nullptr when the value holds another one.
    template <typename T>
    const T* Get() const {
        return std::get_if<T>(&v_);
    }
    template <typename T>
    T* Get() {
        return std::get_if<T>(&v_);
    }

    const Storage& Data() const { return v_; }

    friend bool operator==(const Value&, const Value&) = default;

private:
    Storage v_;
};

}  // namespace json
