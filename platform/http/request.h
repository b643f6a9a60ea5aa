#pragma once

#include "platform/json/body_stream.h"

#include <boost/beast/http/fields.hpp>

#include <string>

namespace http {

// The parts of a request target. Every text is as sent, escapes kept.
struct Url {
    std::string scheme;          // empty for a target that begins with a slash
    bool hasAuthority = false;   // "//" followed the scheme
    std::string user;            // user name of the user information
    bool hasUser = false;
    std::string password;        // never printed
    bool hasPassword = false;
    std::string host;            // host, with ":port" when the target gives one
    std::string path;
    std::string query;           // after the first '?'
    bool hasQuery = false;       // a lone '?' counts
};

// A request as the server received it.
struct Request {
    std::string method;
    std::string target;          // the request target exactly as received
    Url url;
    boost::beast::http::fields headers;
    unsigned version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::string remoteAddress;   // the sender's "host:port"
    json::BodyStream* body = nullptr;  // never null for a request handed to a handler
};

}  // namespace http
