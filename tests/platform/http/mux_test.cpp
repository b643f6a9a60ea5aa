/*
 * Checks how request paths are brought to canonical form and which patterns a ServeMux refuses,
 * without any server or socket.
 */
#include "platform/http/mux.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, NeedsCleaningOnlyWhenNotCanonical) {
    // "/a/b/.." becomes "/a" but "/a/b/../" becomes "/a/": a final slash in the input survives. A
    // ".." with nothing left to remove is dropped, so "/a/../../b" gives "/b".
    const struct {
        const char* path;
        bool needs;
        const char* clean;
    } rows[] = {
        {"/", false, "/"},
        {"/a/b", false, "/a/b"},
        {"/a/b/", false, "/a/b/"},
        {"/a%2F%2Fb", false, "/a%2F%2Fb"},  // escapes are not decoded for this
        {"/a/%2e/b", false, "/a/%2e/b"},
        {"/a/.b/..c", false, "/a/.b/..c"},
        {"", true, "/"},
        {"a/b", true, "/a/b"},
        {"//", true, "/"},
        {"/a//b", true, "/a/b"},
        {"/a///b//", true, "/a/b/"},
        {"/a/./b", true, "/a/b"},
        {"/a/.", true, "/a"},
        {"/a/./", true, "/a/"},
        {"/a/b/..", true, "/a"},
        {"/a/b/../", true, "/a/"},
        {"/a/../../b", true, "/b"},
        {"/..", true, "/"},
        {"/../", true, "/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(http::PathNeedsCleaning(row.path), row.needs);
        EXPECT_EQ(http::CleanPath(row.path), row.clean);
    }
}

TEST(ServeMux, RefusesBadAndRepeatedPatterns) {
    http::ServeMux mux;
    const http::Handler h = [](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
        co_return;
    };
    // Handle returns an error, so false means accepted. "%62" is "b", which makes the next pattern
    // a repeat of this one.
    EXPECT_FALSE(mux.Handle("/a/b", h));
    EXPECT_TRUE(mux.Handle("/a/%62", h)) << "the same route once decoded";
    EXPECT_TRUE(mux.Handle("a/b", h));
    EXPECT_TRUE(mux.Handle("", h));
    EXPECT_TRUE(mux.Handle("/c", {}));
    EXPECT_TRUE(mux.Handle("/bad%zz", h));
}

}  // namespace
