#pragma once

// Server addresses as settings and logs write them: "host:port", an IPv6 literal in
// brackets ("[::1]:9440").

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace clickhouse {

struct HostPort {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;  // as written; the resolver judges it
};

// The host is the text before the last colon; neither part may be empty.
std::optional<HostPort> SplitHostPort(std::string_view address);

// An endpoint written the same way.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace clickhouse
