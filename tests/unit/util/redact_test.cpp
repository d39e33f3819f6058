#include "util/redact.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrune::util {
namespace {

TEST(RedactTest, SecretNames) {
    struct Case {
        const char* name;
        bool secret;
    };
    const Case cases[] = {
        {"Authorization", true},
        {"authorization", true},
        {"PROXY-AUTHORIZATION", true},
        {"Cookie", true},
        {"set-cookie", true},
        {"X-Api-Key", true},
        {"x_apikey", true},
        {"API_KEY", true},
        {"accessToken", true},
        {"client_secret", true},
        {"password", true},
        {"db.passwd", true},
        {"Content-Type", false},
        {"Cookies", false},
        {"Authorization2", false},
        {"key", false},
        {"pass", false},
        {"", false},
        {"X-Request-Id", false},
        {"api key", false},
        // The exact names also at the end of a longer name, after a separator.
        {"headers_Authorization", true},
        {"headers_Cookie", true},
        {"resp.Set-Cookie", true},
        {"x-auth-token", true},
        {"db.password", true},
        {"a/b proxy-authorization", true},
        {"NoCookie", false},
        {"Authorization_id", false},
        {"headers_Cookies", false},
        {"_cookie_jar", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsSecretName(c.name), c.secret);
    }
}

TEST(RedactTest, TextKeepsEverythingButSecrets) {
    struct Case {
        const char* why;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain text", "请求不成功: 500 (x)", "请求不成功: 500 (x)"},
        {"url without userinfo", "Get \"http://h:80/a?b=1\": refused",
         "Get \"http://h:80/a?b=1\": refused"},
        {"url password", "http://u:pw@127.0.0.1:8/x", "http://u:***@127.0.0.1:8/x"},
        {"password holding @", "see https://u:p@ss@h/", "see https://u:***@h/"},
        {"user only", "http://user@h/", "http://user@h/"},
        {"empty password", "http://user:@h/", "http://user:@h/"},
        {"two urls", "a http://a:1@x b ftp://b:2@y", "a http://a:***@x b ftp://b:***@y"},
        {"url at end without path", "to http://u:pw@h", "to http://u:***@h"},
        {"formatting kept", "{ \"a\" : 1,\n \"token\" :\t\"t0k\" , \"b\":[1, 2]}",
         "{ \"a\" : 1,\n \"token\" :\t\"***\" , \"b\":[1, 2]}"},
        {"any kind of value", R"({"secret":{"x":[1,"}"]},"apiKey":12,"Cookie":null,"n":"x"})",
         R"({"secret":"***","apiKey":"***","Cookie":"***","n":"x"})"},
        {"nested headers", R"({"headers":{"X-Api-Key":"k1","Accept":"a"},"url":"http://u:pw@h"})",
         R"({"headers":{"X-Api-Key":"***","Accept":"a"},"url":"http://u:***@h"})"},
        {"escaped name", R"({"p\u0061ssword":"x"})", R"({"p\u0061ssword":"***"})"},
        {"escaped quote in value", R"({"password":"a\"b","c":1})", R"({"password":"***","c":1})"},
        {"secret word as a value only", R"({"kind":"password"})", R"({"kind":"password"})"},
        {"json inside an error", R"(处理结果错误,请求不成功:{"access_token": "abc"})",
         R"(处理结果错误,请求不成功:{"access_token": "***"})"},
        {"cut inside the secret", R"({"a":1,"password":"hunt)", R"({"a":1,"password":"***")"},
        {"cut inside a secret object", R"({"secret":{"k":"v)", R"({"secret":"***")"},
        {"cut after the colon", R"({"token": )", R"({"token": )"},
        {"cut before the @", "x=http://u:hunter2", "x=http://u:***"},
        {"cut inside a string", R"({"u":"http://u:hunter)", R"({"u":"http://u:***)"},
        {"host and port at the end", "dial http://h:8080", "dial http://h:8080"},
        {"ipv6 literal at the end", "dial http://[::1]:80", "dial http://[::1]:80"},
        {"cut url with @", "x http://u:hunter2@", "x http://u:***@"},
        {"stray quote", "invalid character '\"' in http://u:pw@h",
         "invalid character '\"' in http://u:***@h"},
        // Prose after a quoted name is not a member value.
        {"error after a token URL",
         R"(Post "https://auth.example/oauth/token": context deadline exceeded)",
         R"(Post "https://auth.example/oauth/token": context deadline exceeded)"},
        {"EOF after a token URL", R"(Get "http://h/api/token": EOF)",
         R"(Get "http://h/api/token": EOF)"},
        {"status word after a number", R"(Post "http://h/token": 401 Unauthorized)",
         R"(Post "http://h/token": 401 Unauthorized)"},
        {"null followed by prose", R"(read "password": null pointer)",
         R"(read "password": null pointer)"},
        // Secret values still masked, of every kind and cut short.
        {"number before a brace", R"({"token": 12 })", R"({"token": "***" })"},
        {"literals", R"({"token":true,"secret":false,"api_key":null})",
         R"({"token":"***","secret":"***","api_key":"***"})"},
        {"number at the cut", R"({"token":-12.5e)", R"({"token":"***")"},
        {"literal at the cut", R"({"token":tr)", R"({"token":"***")"},
        {"flattened echo of headers",
         R"({"headers_Authorization":"Bearer x","headers_Cookie":"s=1"})",
         R"({"headers_Authorization":"***","headers_Cookie":"***"})"},
        {"string after a token URL", R"(Post "http://h/token": "abc")",
         R"(Post "http://h/token": "***")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(RedactText(c.in), c.want);
    }
}

TEST(RedactTest, JsonDocuments) {
    const json::Value in = json::Value::parse(R"({
        "#project": "p1",
        "password": "pw1",
        "list": [{"Authorization": "Bearer b"}, "http://u:pw2@h/x", 3],
        "config": "{\"url\":\"http://a:pw3@h\",\"headers\":{\"X-Api-Key\":\"k\"}}",
        "secrets": {"a": 1},
        "n": null
    })");
    const json::Value want = json::Value::parse(R"({
        "#project": "p1",
        "password": "***",
        "list": [{"Authorization": "***"}, "http://u:***@h/x", 3],
        "config": "{\"url\":\"http://a:***@h\",\"headers\":{\"X-Api-Key\":\"***\"}}",
        "secrets": "***",
        "n": null
    })");
    EXPECT_EQ(RedactJson(in), want);
    const json::Value echoed = {{"headers_Authorization", "Bearer t"},
                                {"headers_Cookie", "sid=1"},
                                {"headers_Accept", "*/*"}};
    const json::Value masked = {
        {"headers_Authorization", "***"}, {"headers_Cookie", "***"}, {"headers_Accept", "*/*"}};
    EXPECT_EQ(RedactJson(echoed), masked);
    const json::Value plain = {{"a", {1, "x", true}}, {"b", 2.5}};
    EXPECT_EQ(RedactJson(plain), plain);
}

}  // namespace
}  // namespace kestrune::util
