/*
 * Cuts address text into host and port without checking that either is valid, and writes endpoints
 * in a form that splits back.
 */
#include "platform/clickhouse/address.h"

#include <fmt/format.h>

namespace clickhouse {

std::optional<HostPort> SplitHostPort(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Tested again once the brackets are gone: "[]:9440" passes the first check but leaves no
    // host.
    if (host.empty()) return std::nullopt;
    return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const boost::asio::ip::address address = endpoint.address();
    // Without brackets the port would read as one more group of the IPv6 address.
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace clickhouse
