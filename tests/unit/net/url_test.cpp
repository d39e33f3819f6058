#include "net/url.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrune::net::url {
namespace {

TEST(UrlParse, ReserialisesLikeNetURL) {
    struct Case {
        const char* raw;
        const char* want;
    };
    const Case cases[] = {
        {"http://example.com/a/b?x=1&y=2#top", "http://example.com/a/b?x=1&y=2#top"},
        {"HTTP://Example.com/x", "http://Example.com/x"},
        {"http://example.com/a b", "http://example.com/a%20b"},
        {"http://example.com/a%2Fb", "http://example.com/a%2Fb"},
        {"http://example.com/${host}", "http://example.com/$%7Bhost%7D"},
        {"http://[::1]:8080/p", "http://[::1]:8080/p"},
        {"http://u:p%40ss@h/", "http://u:p%40ss@h/"},
        {"http://x/?", "http://x/?"},
        {"http:/x", "http:/x"},
        {"mailto:a@b.c", "mailto:a@b.c"},
        {"/rel/path?q", "/rel/path?q"},
        {"", ""},
        {"http://x/#a b", "http://x/#a%20b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto u = Parse(c.raw);
        ASSERT_TRUE(u) << u.error().Text();
        EXPECT_EQ(u->String(), c.want);
    }
}

TEST(UrlParse, ErrorsReadLikeGo) {
    struct Case {
        const char* raw;
        const char* want;
    };
    const Case cases[] = {
        {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
        {":x", R"(parse ":x": missing protocol scheme)"},
        {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
        {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
        {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
        {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
        {"http://x\n", R"(parse "http://x\n": net/url: invalid control character in URL)"},
        {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
        {"http://a b@h/", R"(parse "http://a b@h/": net/url: invalid userinfo)"},
        {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto u = Parse(c.raw);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().Text(), c.want);
    }
}

TEST(UrlParse, PartsAndQuery) {
    auto u = Parse("https://u:pw@example.com:8443/p?a=1&b=x+y&a=2&bad=%zz&=e#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->host, "example.com:8443");
    EXPECT_EQ(u->Hostname(), "example.com");
    EXPECT_EQ(u->Port(), "8443");
    ASSERT_TRUE(u->user);
    EXPECT_EQ(u->user->username, "u");
    EXPECT_EQ(u->user->password, "pw");
    EXPECT_EQ(u->raw_query, "a=1&b=x+y&a=2&bad=%zz&=e");
    Values want = {{"a", {"1", "2"}}, {"b", {"x y"}}, {"", {"e"}}};
    EXPECT_EQ(u->Query(), want);

    auto v6 = Parse("http://[fe80::1%25eth0]:80/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->Hostname(), "fe80::1%eth0");
    EXPECT_EQ(v6->Port(), "80");
}

TEST(UrlEncode, FormEncodeSortsAndEscapes) {
    Values values = {{"c", {"x y"}}, {"b", {"2"}}, {"a&", {"é", "~-_."}}};
    EXPECT_EQ(FormEncode(values), "a%26=%C3%A9&a%26=~-_.&b=2&c=x+y");
    EXPECT_EQ(FormEncode({}), "");
    EXPECT_EQ(QueryEscape("a+b/c?d=e f"), "a%2Bb%2Fc%3Fd%3De+f");
    EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(EscapePath("/a b/c?d"), "/a%20b/c%3Fd");
}

TEST(UrlEncode, ParseQueryReportsFirstError) {
    Values partial;
    auto r = ParseQuery("a=1;b=2&c=%zz&d=4", &partial);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid semicolon separator in query");
    Values want = {{"d", {"4"}}};
    EXPECT_EQ(partial, want);
    auto ok = ParseQuery("x=%41+b");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["x"], std::vector<std::string>{"A b"});
}

}  // namespace
}  // namespace kestrune::net::url
