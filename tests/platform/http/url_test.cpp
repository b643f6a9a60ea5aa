#include "platform/http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct ParseCase {
    const char* name;
    std::string_view target;
    http::Url want;
};

http::Url origin(std::string path) {
    http::Url u;
    u.path = std::move(path);
    return u;
}

http::Url withQuery(http::Url u, std::string query) {
    u.query = std::move(query);
    u.hasQuery = true;
    return u;
}

http::Url absolute(std::string scheme, std::string host, std::string path) {
    http::Url u;
    u.scheme = std::move(scheme);
    u.hasAuthority = true;
    u.host = std::move(host);
    u.path = std::move(path);
    return u;
}

void expectSameUrl(const http::Url& got, const http::Url& want) {
    EXPECT_EQ(got.scheme, want.scheme);
    EXPECT_EQ(got.hasAuthority, want.hasAuthority);
    EXPECT_EQ(got.user, want.user);
    EXPECT_EQ(got.hasUser, want.hasUser);
    EXPECT_EQ(got.password, want.password);
    EXPECT_EQ(got.hasPassword, want.hasPassword);
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.query, want.query);
    EXPECT_EQ(got.hasQuery, want.hasQuery);
}

TEST(ParseTarget, SplitsAcceptedTargetsIntoPartsAsSent) {
    http::Url userAndPassword = absolute("HTTP", "Example.com:8080", "/a");
    userAndPassword.user = "bob";
    userAndPassword.hasUser = true;
    userAndPassword.password = "s3cret";
    userAndPassword.hasPassword = true;
    http::Url emptyUser = absolute("http", "h", "/");
    emptyUser.hasUser = true;
    http::Url passwordOnly = absolute("http", "h", "/");
    passwordOnly.hasUser = true;
    passwordOnly.hasPassword = true;
    passwordOnly.password = "pw";
    http::Url opaque;
    opaque.scheme = "urn";
    opaque.path = "isbn:123";

    const ParseCase cases[] = {
        {"root", "/", origin("/")},
        {"path keeps escapes", "/api/v1/metrics/%65ndpoint", origin("/api/v1/metrics/%65ndpoint")},
        {"query after first question mark", "/p?b=2&a=1?x", withQuery(origin("/p"), "b=2&a=1?x")},
        {"lone question mark", "/p?", withQuery(origin("/p"), "")},
        {"hash stays in query", "/p?a=1#frag", withQuery(origin("/p"), "a=1#frag")},
        {"hash stays in path", "/p#frag", origin("/p#frag")},
        {"double slashes kept", "//a//b/../c", origin("//a//b/../c")},
        {"query escapes unchecked", "/p?%zz", withQuery(origin("/p"), "%zz")},
        {"asterisk", "*", origin("*")},
        {"absolute with port", "http://example.com:1239/x", absolute("http", "example.com:1239", "/x")},
        {"absolute user and password", "HTTP://bob:s3cret@Example.com:8080/a", userAndPassword},
        {"absolute empty user", "http://@h/", emptyUser},
        {"absolute password without user", "http://:pw@h/", passwordOnly},
        {"absolute without path", "http://h", absolute("http", "h", "")},
        {"absolute query without path", "http://h?q", withQuery(absolute("http", "h", ""), "q")},
        {"absolute empty host", "http:///p", absolute("http", "", "/p")},
        {"absolute IPv6 host", "http://[::1]:80/p", absolute("http", "[::1]:80", "/p")},
        {"absolute empty port", "http://h:/p", absolute("http", "h:", "/p")},
        {"without authority", "urn:isbn:123", opaque},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Url got;
        ASSERT_TRUE(http::ParseTarget(c.target, got));
        expectSameUrl(got, c.want);
    }
}

TEST(ParseTarget, RefusesMalformedTargetsAndLeavesNoParts) {
    const struct {
        const char* name;
        std::string_view target;
    } cases[] = {
        {"empty", ""},
        {"space", "/a b"},
        {"tab", "/a\tb"},
        {"line feed in query", "/a?x=\n"},
        {"NUL", std::string_view("/a\0b", 4)},
        {"DEL", "/a\x7f"},
        {"relative path", "a/b"},
        {"bare host and port", "127.0.0.1:80"},
        {"empty scheme", "://h/"},
        {"scheme with a bad character", "ht_tp://h/"},
        {"scheme starting with a digit", "1http://h/"},
        {"broken escape in path", "/a%zz"},
        {"truncated escape in path", "/a%4"},
        {"lone percent at end", "/a%"},
        {"broken escape in absolute path", "http://h/%g0"},
        {"port not numeric", "http://h:abc/"},
        {"unclosed IPv6 literal", "http://[::1/"},
        {"junk after IPv6 literal", "http://[::1]x/"},
        {"bad host character", "http://h<x>/"},
        {"broken escape in user", "http://a%z@h/"},
        {"two asterisks", "**"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Url got;
        got.path = "left over";
        EXPECT_FALSE(http::ParseTarget(c.target, got));
        expectSameUrl(got, http::Url{});
    }
}

http::Request requestFor(std::string_view target) {
    http::Request r;
    r.target = std::string(target);
    EXPECT_TRUE(http::ParseTarget(target, r.url)) << target;
    return r;
}

TEST(UrlText, PrintsWhatTheAccessLineShows) {
    const struct {
        const char* name;
        std::string_view target;
        std::string_view want;
    } cases[] = {
        {"route", "/api/v1/metrics/endpoint", "/api/v1/metrics/endpoint"},
        {"escapes kept", "/api/v1/metrics/%65ndpoint", "/api/v1/metrics/%65ndpoint"},
        {"query order kept", "/api/v1/metrics/endpoint?b=2&a=1", "/api/v1/metrics/endpoint?b=2&a=1"},
        {"lone question mark kept", "/api/v1/metrics/endpoint?", "/api/v1/metrics/endpoint?"},
        {"hash inside query kept", "/p?a=1#x", "/p?a=1#x"},
        {"unclean path kept", "/api/v1//metrics/./endpoint", "/api/v1//metrics/./endpoint"},
        {"absolute scheme lower-cased, host as sent", "HTTP://Example.COM:1239/p?q", "http://Example.COM:1239/p?q"},
        {"password dropped with its colon", "http://bob:s3cret@h:80/p", "http://bob@h:80/p"},
        {"user without password", "http://bob@h/p", "http://bob@h/p"},
        {"empty user keeps the at sign", "http://:pw@h/p", "http://@h/p"},
        {"absolute lone question mark", "http://h/p?", "http://h/p?"},
        {"absolute without path", "http://h", "http://h"},
        {"without authority", "urn:isbn:123", "urn:isbn:123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http::UrlText(requestFor(c.target)), c.want);
    }
}

TEST(UrlText, BuildsTheUsualTargetFromItsPartsWhenNoTargetWasKept) {
    http::Request r;
    r.url.path = "/p";
    EXPECT_EQ(http::UrlText(r), "/p");
    r.url.hasQuery = true;
    EXPECT_EQ(http::UrlText(r), "/p?");
    r.url.query = "a=1";
    EXPECT_EQ(http::UrlText(r), "/p?a=1");
}

}  // namespace
