#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace http {

enum class Error {
    bodyNotAllowed = 1,  // the status or the method allows no body
    serverClosed,        // Stop was called
    badAddress,          // a listening address that is not "host:port"
    notListening,        // Serve without a listening socket
};

const boost::system::error_category& ErrorCategory();

inline boost::system::error_code make_error_code(Error e) {
    return {static_cast<int>(e), ErrorCategory()};
}

}  // namespace http

template <>
struct boost::system::is_error_code_enum<http::Error> : std::true_type {};
