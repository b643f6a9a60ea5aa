#include "platform/http/url.h"

#include <cstddef>

namespace http {
namespace {

constexpr char kAsteriskTarget = '*';

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte that can never appear in a request target: the request line ends a target at
// its first space, and control bytes mean the sender is broken or hostile.
bool isForbidden(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}

bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

// "unreserved" and "sub-delims" of the URI grammar: what a host name may hold besides
// percent escapes. Bytes from 0x80 on pass, so that internationalised names arrive as sent.
bool isHostChar(char c) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

// Every '%' must start an escape of two hex digits; the server decodes paths segment by
// segment later, and a broken escape there has no meaning.
bool escapesWellFormed(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
        i += 2;
    }
    return true;
}

bool portWellFormed(std::string_view port) {
    for (char c : port) {
        if (!isDigit(c)) return false;
    }
    return true;
}

// host = "[" literal "]" [":" port] | reg-name [":" port]; an empty host is allowed.
bool hostWellFormed(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        for (char c : host.substr(1, close - 1)) {
            if (!isHexDigit(c) && c != ':' && c != '.' && !isHostChar(c)) return false;
        }
        const auto rest = host.substr(close + 1);
        if (rest.empty()) return true;
        return rest.front() == ':' && portWellFormed(rest.substr(1));
    }
    const auto colon = host.rfind(':');
    const auto name = colon == std::string_view::npos ? host : host.substr(0, colon);
    if (colon != std::string_view::npos && !portWellFormed(host.substr(colon + 1))) return false;
    for (char c : name) {
        if (!isHostChar(c) && c != '%') return false;
    }
    return escapesWellFormed(name);
}

bool userInfoWellFormed(std::string_view info) {
    for (char c : info) {
        if (c == '/' || c == '?' || c == '[' || c == ']') return false;
    }
    return escapesWellFormed(info);
}

// Splits "path?query" (the path may be empty); the query is everything after the first
// '?', as sent, '#' included.
void splitPathQuery(std::string_view rest, Url& out) {
    const auto q = rest.find('?');
    if (q == std::string_view::npos) {
        out.path.assign(rest);
        return;
    }
    out.path.assign(rest.substr(0, q));
    out.query.assign(rest.substr(q + 1));
    out.hasQuery = true;
}

bool parseAbsolute(std::string_view target, Url& out) {
    const auto colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(target.front())) return false;
    const auto scheme = target.substr(0, colon);
    for (char c : scheme) {
        if (!isSchemeChar(c)) return false;
    }
    out.scheme.assign(scheme);
    auto rest = target.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
        out.hasAuthority = true;
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?");
        auto authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const auto info = authority.substr(0, at);
            if (!userInfoWellFormed(info)) return false;
            out.hasUser = true;
            const auto sep = info.find(':');
            out.user.assign(info.substr(0, sep));
            if (sep != std::string_view::npos) {
                out.password.assign(info.substr(sep + 1));
                out.hasPassword = true;
            }
            authority.remove_prefix(at + 1);
        }
        if (!hostWellFormed(authority)) return false;
        out.host.assign(authority);
    }
    splitPathQuery(rest, out);
    return escapesWellFormed(out.path);
}

}  // namespace

bool ParseTarget(std::string_view target, Url& out) {
    out = Url{};
    if (target.empty()) return false;
    for (char c : target) {
        if (isForbidden(c)) return false;
    }
    if (target.size() == 1 && target.front() == kAsteriskTarget) {
        // assign(1, c), not assign(target): g++ 12 at -O3 warns falsely (-Wrestrict)
        // on a one-byte view copied into a string that was just reset.
        out.path.assign(1, kAsteriskTarget);
        return true;
    }
    bool ok = false;
    if (target.front() == '/') {
        splitPathQuery(target, out);
        ok = escapesWellFormed(out.path);
    } else {
        ok = parseAbsolute(target, out);
    }
    if (!ok) out = Url{};
    return ok;
}

std::string UrlText(const Request& request) {
    const Url& url = request.url;
    if (url.scheme.empty()) {
        if (!request.target.empty()) return request.target;
        std::string text = url.path;
        if (url.hasQuery) {
            text += '?';
            text += url.query;
        }
        return text;
    }
    std::string text;
    text.reserve(url.scheme.size() + url.user.size() + url.host.size() + url.path.size() +
                 url.query.size() + 6);
    for (char c : url.scheme) {
        text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    text += ':';
    if (url.hasAuthority) {
        text += "//";
        if (url.hasUser) {
            text += url.user;
            text += '@';
        }
        text += url.host;
    }
    text += url.path;
    if (url.hasQuery) {
        text += '?';
        text += url.query;
    }
    return text;
}

}  // namespace http
