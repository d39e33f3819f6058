/*
 * Checks both halves of a webhook call: turning a description into an HTTP request, and flattening
 * a JSON answer into named parameters. Request tests send to a local target and inspect what it
 * recorded, or only build the request when nothing needs to go out. The target keeps its requests
 * for the whole test, so loops compare against an earlier count or look at the last entry.
 * Flattening tests need no network: they parse a text, walk it into a table keyed by joined names
 * and compare names, types and values exactly.
 */
#include "webhook/webhook.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/webhook_target.h"
#include "util/json.h"

namespace kestrune::webhook {
namespace {

using testing::Answer;
using testing::Held;
using testing::Redirect;
using testing::TargetRequest;
using testing::WebhookTarget;
using util::json::Value;

// A text that does not parse marks the test as failed but does not stop it; the caller goes on
// with a default value.
Value parse(const std::string& text) {
    auto v = util::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

// The text must hold a JSON object, since the result is converted to one.
JsonObject object(const std::string& text) {
    return parse(text).get<JsonObject>();
}

class MakeRequestTest : public ::testing::Test {
protected:
    // Headers, query parameters and body stay unset, and several tests depend on that, such as the
    // one expecting a missing body to be sent as null.
    WebhookConfig config(std::string method, std::string path = "/hook") {
        WebhookConfig cfg;
        cfg.Method = std::move(method);
        cfg.URL = target_.URL(path);
        return cfg;
    }
    // Expects exactly one recorded request. With none it returns an empty one, so later checks
    // fail normally instead of reading past the end.
    TargetRequest only() {
        auto reqs = target_.Requests();
        EXPECT_EQ(reqs.size(), 1U);
        return reqs.empty() ? TargetRequest{} : reqs[0];
    }
    WebhookTarget target_;
};

TEST_F(MakeRequestTest, MethodRule) {
    struct Case {
        const char* method;
        const char* sent;  // nullptr: refused
    };
    // Case does not matter and an empty method means POST. Spaces are not trimmed, so " get" is
    // refused although "Get" is accepted.
    const Case cases[] = {
        {"Get", "GET"},   {"GET", "GET"},      {"", "POST"},      {"post", "POST"},
        {"PUT", nullptr}, {"delete", nullptr}, {" get", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Requests from earlier rounds are still recorded, so each round measures growth rather
        // than a total.
        std::size_t before = target_.RequestCount();
        auto res = makeRequest(config(c.method));
        if (c.sent == nullptr) {
            ASSERT_FALSE(res);
            // The message repeats the method as written, not in upper case.
            EXPECT_EQ(res.error().Text(), std::string("无效http方法:") + c.method);
            EXPECT_EQ(target_.RequestCount(), before);
            continue;
        }
        ASSERT_TRUE(res) << res.error().Text();
        auto reqs = target_.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().method, c.sent);
    }
}

TEST_F(MakeRequestTest, BadURLFailsWithParserMessage) {
    WebhookConfig cfg = config("GET");
    // A malformed URL fails while its query is being encoded. The empty URL below gets past that
    // step and fails on sending, so its message starts with the method instead.
    cfg.URL = "http://a b.com/";
    auto res = makeRequest(cfg);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(),
              R"(encode URL出错:parse "http://a b.com/": invalid character " " in host name)");
    cfg.URL = "";
    res = makeRequest(cfg);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), R"(Get "": unsupported protocol scheme "")");
}

TEST_F(MakeRequestTest, HeaderValuesAsPlainTextUnderCanonicalNames) {
    WebhookConfig cfg = config("GET");
    // Values are printed the way Go's fmt prints them: null as <nil>, lists in brackets without
    // commas, maps with sorted keys. Numbers count as floating point, so 8080 stays plain while
    // 1234567 becomes 1.234567e+06.
    cfg.Headers =
        object(R"({"x-port":8080,"X-FLAG":true,"x-nil":null,"x-big":1234567,"x-list":[1,2],)"
               R"("content-type":"application/json","x-obj":{"b":1,"a":"x"},"x-tiny":0.00001})");
    ASSERT_TRUE(makeRequest(cfg));
    auto req = only();
    struct Want {
        const char* name;
        const char* value;
    };
    // Accept is not in the description above; it is copied from the JSON content type.
    const Want wants[] = {
        {"X-Port", "8080"},        {"X-Flag", "true"},  {"X-Nil", "<nil>"},
        {"X-Big", "1.234567e+06"}, {"X-List", "[1 2]"}, {"Content-Type", "application/json"},
        {"X-Obj", "map[a:x b:1]"}, {"X-Tiny", "1e-05"}, {"Accept", "application/json"},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(w.name);
        bool found = false;
        for (const auto& [name, value] : req.headers) {
            if (name == w.name) {  // exact: the canonical spelling is on the wire
                EXPECT_EQ(value, w.value);
                found = true;
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(MakeRequestTest, HeaderValueWithLineBreakIsRefused) {
    WebhookConfig cfg = config("GET");
    // JSON parsing turns the escapes into a real carriage return and line feed. Sent as is, they
    // would end the header and begin a second one.
    cfg.Headers = object(R"({"x-a":"v\r\nX-Evil: 1"})");
    auto res = makeRequest(cfg);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(),
              "Get \"" + cfg.URL + R"(": net/http: invalid header field value for "X-A")");
    EXPECT_EQ(target_.RequestCount(), 0U);
}

TEST_F(MakeRequestTest, QueryMergedInFormEncoding) {
    struct Case {
        const char* path;
        const char* params;
        const char* want;
    };
    // Parameters join those already in the URL and the result is sorted by name: a=1 from the
    // path, then b=2, then c with its space as a plus. Reserved characters are escaped in names
    // too, so a&b becomes a%26b, and null is sent as the escaped text <nil>.
    const Case cases[] = {
        {"/q?a=1", R"({"c":"x y","b":2})", "/q?a=1&b=2&c=x+y"},
        {"/q", R"({"z":true,"a&b":"é/?"})", "/q?a%26b=%C3%A9%2F%3F&z=true"},
        {"/q?", R"({"a":null})", "/q?a=%3Cnil%3E"},
        {"/q?x=1", "{}", "/q?x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        WebhookConfig cfg = config("GET", c.path);
        cfg.QueryParams = object(c.params);
        ASSERT_TRUE(makeRequest(cfg));
        EXPECT_EQ(target_.Requests().back().target, c.want);
    }
}

TEST_F(MakeRequestTest, BodyRule) {
    WebhookConfig no_body = config("POST");
    ASSERT_TRUE(makeRequest(no_body));
    WebhookConfig get_body = config("GET");
    // GET drops the body, so the target must see an empty one and no Content-Type.
    get_body.Body = object(R"({"a":1})");
    ASSERT_TRUE(makeRequest(get_body));
    WebhookConfig full = config("");
    // Covers the encoding: keys sorted at each level, angle brackets and ampersand escaped, é left
    // as UTF-8, and 1e21 written as 1e+21.
    full.Body = object(R"({"b":"<&>","a":1e-7,"c":1e21,"d":[1.5,{"y":null,"x":"é"}],"e":{}})");
    ASSERT_TRUE(makeRequest(full));

    auto reqs = target_.Requests();
    ASSERT_EQ(reqs.size(), 3U);
    // A POST without a body still sends the JSON text null.
    EXPECT_EQ(reqs[0].body, "null");
    ASSERT_NE(reqs[0].Header("Content-Type"), nullptr);
    EXPECT_EQ(*reqs[0].Header("Content-Type"), "application/json");
    // The Content-Type here is the default, not one from the description, and a default does not
    // produce an Accept header.
    EXPECT_EQ(reqs[0].Header("Accept"), nullptr);
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].Header("Content-Type"), nullptr);
    EXPECT_EQ(
        reqs[2].body,
        R"({"a":1e-7,"b":"\u003c\u0026\u003e","c":1e+21,"d":[1.5,{"x":"é","y":null}],"e":{}})");
}

TEST_F(MakeRequestTest, ContentTypeMustBeJsonForPost) {
    struct Case {
        const char* type;
        bool json;
    };
    // After json the type may end or go on with a semicolon or a dash, so json-seq passes and
    // jsonx does not. A bare json without application/ or text/ before it is refused.
    const Case cases[] = {
        {"application/json", true},
        {"TEXT/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/problem+json;x=1", true},
        {"application/json-seq", true},
        {"application/jsonx", false},
        {"text/plain", false},
        {"application/xml", false},
        {"json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::size_t before = target_.RequestCount();
        WebhookConfig cfg = config("POST");
        cfg.Headers = JsonObject{{"Content-Type", Value(c.type)}};
        auto res = makeRequest(cfg);
        if (!c.json) {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().Text(), "unsupported 'Body' type/value");
            // The refusal comes before anything is sent.
            EXPECT_EQ(target_.RequestCount(), before);
            continue;
        }
        ASSERT_TRUE(res) << res.error().Text();
        auto sent = target_.Requests().back();
        EXPECT_EQ(*sent.Header("Content-Type"), c.type);
        ASSERT_NE(sent.Header("Accept"), nullptr);
        EXPECT_EQ(*sent.Header("Accept"), c.type);
    }
}

TEST_F(MakeRequestTest, AcceptFollowsJsonOrXmlContentType) {
    struct Case {
        const char* content_type;
        const char* accept;  // set in the description, or nullptr
        const char* want;    // sent Accept, or nullptr for none
    };
    // GET takes a content type of any kind, so this shows the Accept rule alone. An Accept given
    // in the description wins over the derived one, even when its name is in lower case.
    const Case cases[] = {
        {"text/xml", nullptr, "text/xml"},
        {"application/atom+xml; charset=utf-8", nullptr, "application/atom+xml; charset=utf-8"},
        {"application/json", "*/*", "*/*"},
        {"text/plain", nullptr, nullptr},
        {"application/xmlx", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        WebhookConfig cfg = config("GET");
        cfg.Headers = JsonObject{{"content-type", Value(c.content_type)}};
        if (c.accept != nullptr) {
            (*cfg.Headers)["accept"] = c.accept;
        }
        ASSERT_TRUE(makeRequest(cfg));
        auto sent = target_.Requests().back();
        if (c.want == nullptr) {
            EXPECT_EQ(sent.Header("Accept"), nullptr);
        } else {
            ASSERT_NE(sent.Header("Accept"), nullptr);
            EXPECT_EQ(*sent.Header("Accept"), c.want);
            // The description's value must stand in for the derived one, not be sent beside it.
            EXPECT_EQ(sent.HeaderCount("Accept"), 1U);
        }
    }
}

// The media-type rule read without sending: POST takes only a JSON type, and a JSON or XML type
// becomes the Accept header. Values of any length are read in one pass.
TEST(MediaType, JsonAndXmlTypesWithoutSending) {
    // One mebibyte of a single letter, for a long run between the slash and the suffix.
    const std::string long_run(std::size_t{1} << 20, 'a');
    // 100000 lines of 7 bytes, 700000 in all. Each line opens like a match and then fails, which
    // would be very slow for a matcher that rescans the rest from each start.
    const std::string long_lines = [] {
        std::string text;
        for (int i = 0; i < 100000; ++i) {
            text += "text/;\n";
        }
        return text;
    }();
    struct Case {
        std::string type;
        bool json;
        bool xml;
    };
    // A match may start anywhere, as "x text/json" shows, but must stay on one line: a line break
    // before +json or before the semicolon spoils it. The last suffix decides, so json+xml is XML
    // and xml+json is JSON. A dash may follow json but not xml.
    const Case cases[] = {
        {"application/json", true, false},
        {"Application/JSON;", true, false},
        {"x text/json", true, false},
        {"application/vnd.a+json", true, false},
        {"application/+json", true, false},
        {"application/a;b+json;c", true, false},
        {"application/json-", true, false},
        {"application/json-;", true, false},
        {"application/json-x", true, false},
        {"application/json\n;", false, false},
        {"application/a\n+json", false, false},
        {"application/json+json\r", false, false},
        {"application/json\napplication/json", true, false},
        {"image/json", false, false},
        {"application /json", false, false},
        {"", false, false},
        {"text/xml", false, true},
        {"text/xml-x", false, false},
        {"application/a+xml;", false, true},
        {"application/xml+json", true, false},
        {"application/json+xml", false, true},
        {"application/" + long_run + "+json", true, false},
        {"application/" + long_run, false, false},
        {"text/json-" + long_run, true, false},
        {long_run + "text/xml", false, true},
        {"application/" + long_run + "\n+json", false, false},
        {long_lines, false, false},
        {long_lines + "text/json", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.substr(0, 80));
        // The method is left unset and acts as POST. The address is never contacted, because the
        // request is only built.
        WebhookConfig post;
        post.URL = "http://127.0.0.1:9/hook";
        post.Headers = JsonObject{{"Content-Type", Value(c.type)}};
        auto posted = buildRequest(post);
        EXPECT_EQ(posted.has_value(), c.json);
        if (!posted) {
            EXPECT_EQ(posted.error().Text(), "unsupported 'Body' type/value");
        }

        // The copy keeps the same Content-Type, and GET does not refuse it, so XML and unknown
        // types can be checked for Accept as well.
        WebhookConfig get = post;
        get.Method = "GET";
        auto got = buildRequest(get);
        ASSERT_TRUE(got) << got.error().Text();
        bool accept = false;
        for (const auto& [name, value] : got->headers) {
            if (name == "Accept") {
                accept = true;
                EXPECT_EQ(value, c.type);
            }
        }
        // Accept must be present for JSON and XML types and absent for the rest, so a wrongly
        // added header fails too.
        EXPECT_EQ(accept, c.json || c.xml);
    }
}

TEST_F(MakeRequestTest, EveryStatusIsAResponse) {
    // Error statuses are results, not errors; judging them is left to the caller. The 302 is set
    // up without a new location and comes back as it is.
    const int statuses[] = {200, 201, 302, 404, 500, 503};
    for (int status : statuses) {
        SCOPED_TRACE(status);
        std::string path = "/s" + std::to_string(status);
        target_.SetReply(path, Answer(status, "text/html", "<p>x</p>"));
        auto res = makeRequest(config("GET", path));
        ASSERT_TRUE(res) << res.error().Text();
        EXPECT_TRUE(res->Received);
        EXPECT_EQ(res->StatusCode, status);
        EXPECT_EQ(res->Body, "<p>x</p>");
    }
}

TEST_F(MakeRequestTest, FollowsRedirects) {
    // Status 307 requires the method and body to be repeated, so the second request must again be
    // a POST with the same JSON.
    target_.SetReply("/old", Redirect(307, "/new"));
    target_.SetReply("/new", Answer(200, "application/json", R"({"v":1})"));
    WebhookConfig cfg = config("POST", "/old");
    cfg.Body = object(R"({"k":"v"})");
    auto res = makeRequest(cfg);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Body, R"({"v":1})");
    auto reqs = target_.Requests();
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, R"({"k":"v"})");
}

TEST_F(MakeRequestTest, TimeLimitCoversTheWholeExchange) {
    // The target holds this reply back until released, so only the 200 ms limit can end the call.
    target_.SetReply("/slow", Held());
    auto res = makeRequest(config("POST", "/slow"), std::chrono::milliseconds(200));
    // Released before the assertions, because a failing ASSERT returns at once and would skip it.
    target_.Release();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(),
              "Post \"" + target_.URL("/slow") +
                  "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST_F(MakeRequestTest, RefusedConnectionIsTheClientsError) {
    WebhookConfig cfg;
    cfg.Method = "GET";
    cfg.URL = "http://127.0.0.1:1/x";
    auto res = makeRequest(cfg);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(),
              R"(Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused)");
}

// The child's key comes first and the parent's second. An empty side is left out without an
// underscore, and when both are empty the fixed name Ar is used.
TEST(NextKey, JoinsWithUnderscore) {
    EXPECT_EQ(nextKey("b", "a"), "a_b");
    EXPECT_EQ(nextKey("b", ""), "b");
    EXPECT_EQ(nextKey("", "a"), "a");
    EXPECT_EQ(nextKey("", ""), "Ar");
}

struct Param {
    std::string name;
    std::string type;
    std::string example;  // JSON text of the example
};

// Examples are kept as JSON text so that their kind stays visible: the number 1 and the string "1"
// would differ.
std::vector<Param> params(const std::string& answer) {
    std::vector<Param> out;
    for (const auto& p : body2ParamList(parse(answer))) {
        out.push_back({p.ParamName, p.ParamType, *util::json::Marshal(p.Example)});
    }
    return out;
}

bool operator==(const Param& a, const Param& b) {
    return a.name == b.name && a.type == b.type && a.example == b.example;
}

// GoogleTest finds this through the argument's namespace, so it must stay beside Param for
// failures to print readable values.
void PrintTo(const Param& p, std::ostream* os) {
    *os << p.name << "/" << p.type << "/" << p.example;
}

TEST(Flatten, TypedParametersSortedByName) {
    struct Case {
        const char* answer;
        std::vector<Param> want;
    };
    // Array elements share one name, so later ones overwrite earlier ones: ids 1 and 2 leave
    // items_id at 2. An array of plain values writes to the array's own name, so tags ends as the
    // string "b" and [[1,2],[3,4]] as 4. With objects inside, the elements use longer names and
    // the array's text survives. An empty key takes its parent's name, or Ar at the top, and the
    // reserved type-list key is left out.
    const Case cases[] = {
        {R"({"a":1,"b":{"c":"x","d":true}})",
         {{"a", "数字", "1"}, {"b_c", "字符串", R"("x")"}, {"b_d", "布尔", "true"}}},
        {R"({"items":[{"id":1},{"id":2,"name":"n"}]})",
         {{"items", "数组", R"("[map[id:1] map[id:2 name:n]]")"},
          {"items_id", "数字", "2"},
          {"items_name", "字符串", R"("n")"}}},
        {R"({"tags":["a","b"]})", {{"tags", "字符串", R"("b")"}}},
        {R"({"m":[[1,2],[3,4]]})", {{"m", "数字", "4"}}},
        {R"({"e":[]})", {{"e", "数组", R"("[]")"}}},
        {R"([{"x":1}])", {{"Ar", "数组", R"("[map[x:1]]")"}, {"Ar_x", "数字", "1"}}},
        {R"("ok")", {{"", "字符串", R"("ok")"}}},
        {"null", {{"", "未知", R"("\u003cnil\u003e")"}}},
        {R"({"":1,"p":{"":2}})", {{"Ar", "数字", "1"}, {"p", "数字", "2"}}},
        {R"({"v":null})", {{"v", "未知", R"("\u003cnil\u003e")"}}},
        {R"({"n":1234567.5,"f":false})", {{"f", "布尔", "false"}, {"n", "数字", "1234567.5"}}},
        {"{}", {}},
        {R"({"__ZOMVEL_FLOW_WEBHOOK_TYPE_LIST__":1,"a":"x"})", {{"a", "字符串", R"("x")"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(params(c.answer), c.want);
    }
}

TEST(Flatten, EmptyParameterListEncodesAsArray) {
    // No parameters must encode as an empty array, not null. An empty top-level array still yields
    // one parameter, named Ar.
    EXPECT_EQ(*util::json::Marshal(body2ParamList(parse("{}"))), "[]");
    EXPECT_EQ(*util::json::Marshal(body2ParamList(parse("[]"))),
              R"([{"name":"Ar","type":"数组","example":"[]"}])");
}

TEST(Flatten, Body2ListKeepsValuesAndHasNoTypeList) {
    auto table = body2List(parse(
        R"({"data":{"list":[{"id":7}]},"v":null,"s":"t","__ZOMVEL_FLOW_WEBHOOK_TYPE_LIST__":{"a":1}})"));
    // Here the reserved key in the answer is flattened like the others: its name, a joining
    // underscore and a, hence three underscores in a row. Null becomes the text <nil>.
    FlatTable want = {
        {"data_list", Value("[map[id:7]]")},
        {"data_list_id", Value(7.0)},
        {"v", Value("<nil>")},
        {"s", Value("t")},
        {"__ZOMVEL_FLOW_WEBHOOK_TYPE_LIST___a", Value(1.0)},
    };
    EXPECT_EQ(table, want);
    // Checks the stored kind as well as the value: the 7 in the answer is held as floating point.
    EXPECT_TRUE(table.at("data_list_id").is_number_float());
}

TEST(Flatten, TypesRecordedOnlyWhenTheTableAsksForThem) {
    FlatTable table;
    // An object stored under the reserved key before the walk is what switches type recording on.
    table[std::string(kTypeListKey)] = Value::object();
    flatenData(parse(R"({"a":[1,"x"]})"), table, "pre");
    EXPECT_EQ(table.at("pre_a"), Value("x"));
    // The 1 is recorded first and then replaced by "x", so both the value and its type come from
    // the last element, under the prefixed name pre_a.
    EXPECT_EQ(table.at(std::string(kTypeListKey)), parse(R"({"pre_a":"字符串"})"));

    FlatTable plain;
    flatenData(parse(R"({"a":[1,"x"]})"), plain, "");
    // The single entry is the value of a; the walk does not add a type list by itself.
    EXPECT_EQ(plain.size(), 1U);
}

}  // namespace
}  // namespace kestrune::webhook
