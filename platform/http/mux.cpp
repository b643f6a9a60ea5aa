/*
 * Routes requests by path. Handle splits a pattern into decoded segments once and appends it to
 * the table; Route later compares the raw request path with those segments and returns a pointer
 * to the matching handler, which Serve awaits. When nothing can be returned, Route has already
 * written a complete answer. Registration holds the mutex exclusively and matching shares it, but
 * handlers run with no lock held, which works because routes are appended and never removed.
 */
#include "platform/http/mux.h"

#include "platform/http/errors.h"

#include <boost/system/errc.hpp>

#include <mutex>
#include <utility>

namespace http {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHtmlText = "text/html; charset=utf-8";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one segment into `out`; false for a broken escape.
bool decodeSegment(std::string_view raw, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // An escape needs two characters after the "%": in "%4" the size is 2, so 0 + 2 >= 2
        // refuses it, while "%41" has size 3 and passes.
        if (i + 2 >= raw.size()) return false;
        const int hi = hexValue(raw[i + 1]);
        const int lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Compares a raw segment with a decoded one without building the decoded text.
bool segmentEquals(std::string_view raw, std::string_view decoded) {
    // i walks the raw text and j the decoded text, so an escape moves i by three and j by one.
    // "%65x" against "ex" ends with j at 2, the decoded size. A broken escape equals nothing, so
    // such a request path finds no route.
    std::size_t j = 0;
    for (std::size_t i = 0; i < raw.size(); ++i, ++j) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) return false;
            const int hi = hexValue(raw[i + 1]);
            const int lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (j >= decoded.size() || decoded[j] != c) return false;
    }
    // Without this check a raw segment that is a mere prefix, "ab" against "abc", would match.
    return j == decoded.size();
}

// Calls f on each segment of a path that begins with "/"; stops when f returns false.
template <class F>
bool forEachSegment(std::string_view path, F f) {
    // Callers check for the leading "/" first; substr(1) would throw on an empty path. "/" yields
    // one empty segment and "/a/" yields "a" and then an empty last one, which is why "/a" and
    // "/a/" are different routes.
    std::string_view rest = path.substr(1);
    for (;;) {
        const auto slash = rest.find('/');
        if (!f(rest.substr(0, slash), slash == std::string_view::npos)) return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

void notFound(ResponseWriter& w) {
    auto& h = w.Header();
    h.set(bhttp::field::content_type, kPlainText);
    h.set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)w.Write(kNotFoundBody);
}

// Takes the location as text ready for the field. Only GET gets a body and its content type; other
// methods get the status and Location alone.
void redirect(ResponseWriter& w, const Request& r, std::string location) {
    auto& h = w.Header();
    h.set(bhttp::field::location, location);
    const bool get = r.method == "GET";
    if (get) h.set(bhttp::field::content_type, kHtmlText);
    w.WriteHeader(301);
    if (get) {
        std::string body = "<a href=\"";
        appendHtmlEscaped(body, location);
        body += "\">Moved Permanently</a>.\n";
        (void)w.Write(body);
    }
}

}  // namespace

bool PathNeedsCleaning(std::string_view path) {
    if (path.empty() || path.front() != '/') return true;
    return !forEachSegment(path, [](std::string_view segment, bool last) {
        if (segment.empty()) return last;  // a trailing slash is canonical, "//" is not
        return segment != "." && segment != "..";
    });
}

// Keeps a stack of views into the argument, which ".." pops. "/a/./b/../c/" keeps a and b, drops
// b, adds c and gives "/a/c/". The result passes PathNeedsCleaning, so a redirect to it does not
// lead to another one.
std::string CleanPath(std::string_view path) {
    std::vector<std::string_view> kept;
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(segment);
    }
    std::string out = "/";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    // The size check keeps "/a/../" from becoming "//", since its cleaned form is already the bare
    // root.
    if (out.size() > 1 && !path.empty() && path.back() == '/') out += '/';
    return out;
}

boost::system::error_code ServeMux::Handle(std::string_view pattern, Handler handler) {
    if (pattern.empty() || pattern.front() != '/' || !handler) {
        return make_error_code(boost::system::errc::invalid_argument);
    }
    route r;
    std::string decoded;
    const bool ok = forEachSegment(pattern, [&](std::string_view segment, bool) {
        if (!decodeSegment(segment, decoded)) return false;
        r.segments.push_back(decoded);
        return true;
    });
    if (!ok) return make_error_code(boost::system::errc::invalid_argument);
    r.handler = std::move(handler);
    // One exclusive lock spans both the search and the append, so two threads adding the same
    // pattern cannot both succeed. The comparison uses decoded segments: "/a%62" is refused once
    // "/ab" is there.
    std::unique_lock lock(mutex_);
    for (const auto& existing : routes_) {
        if (existing.segments == r.segments) {
            return make_error_code(boost::system::errc::file_exists);
        }
    }
    routes_.push_back(std::move(r));
    return {};
}

// The returned pointer outlives the shared lock. That rests on routes_ being a deque, where
// push_back leaves references to existing elements valid; a vector would move them.
const Handler* ServeMux::match(std::string_view path) const {
    if (path.empty() || path.front() != '/') return nullptr;
    std::shared_lock lock(mutex_);
    for (const auto& r : routes_) {
        std::size_t i = 0;
        const bool same = forEachSegment(path, [&](std::string_view segment, bool) {
            return i < r.segments.size() && segmentEquals(segment, r.segments[i++]);
        });
        // A path shorter than the route passes the walk, so the count decides: "/a" against "/a/b"
        // stops with i at 1 of 2 segments.
        if (same && i == r.segments.size()) return &r.handler;
    }
    return nullptr;
}

const Handler* ServeMux::Route(ResponseWriter& w, const Request& r) const {
    if (r.target == "*") {
        if (r.version >= 11) w.Header().set(bhttp::field::connection, "close");
        w.WriteHeader(400);
        return nullptr;
    }
    const std::string& path = r.url.path;
    // A tunnel's target is an authority, not a path to put right.
    if (r.method != "CONNECT" && PathNeedsCleaning(path)) {
        std::string location = CleanPath(path);
        // The query is carried over as it was sent: "/a//b?x=1" redirects to "/a/b?x=1".
        if (!r.url.query.empty()) {
            location += '?';
            location += r.url.query;
        }
        redirect(w, r, std::move(location));
        return nullptr;
    }
    if (const Handler* h = match(path)) return h;
    notFound(w);
    return nullptr;
}

boost::asio::awaitable<void> ServeMux::Serve(ResponseWriter& w, Request& r) const {
    if (const Handler* h = Route(w, r)) co_await (*h)(w, r);
}

ServeMux& DefaultServeMux() {
    // Built on the first call, so other files may register routes during their static
    // initialisation whatever the order.
    static ServeMux mux;
    return mux;
}

boost::system::error_code Handle(std::string_view pattern, Handler handler) {
    return DefaultServeMux().Handle(pattern, std::move(handler));
}

}  // namespace http
