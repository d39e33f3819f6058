/*
 * Tests how FindExtra resolves paths that carry a "#$" marker: from the clock, by a system
 * variable query, or by reading a record whose id and table are named in the variables. The API
 * client takes its token from a real Redis server and sends its requests to a fake platform, which
 * records them, so the tests can tell both what came back and which reads were made. The fixture
 * builds both servers once and hands each test a fresh copy of the variables text. The last test
 * goes through ConvertVariable, which turns to these lookups for marker paths it does not find
 * among the variables.
 */
#include "flow/extra.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "flow/variable.h"
#include "redisdb/client.h"
#include "support/fake_platform.h"
#include "support/redis_server.h"

namespace kestrune::flow {
namespace {

using kestrune::testing::FakePlatform;
using kestrune::testing::FakeReply;
using kestrune::testing::RedisServer;
using ::testing::MatchesRegex;
using util::json::Value;

// For "dev.#$node.name" the id and table come from the object under dev and "#$node", and "name"
// is then read from the record. In "x#$y" the marker is inside a top-level key instead. The table
// "warning" has no lookup, while "noid" and "notable" lack an id and a table name, so all three
// lead to errors.
constexpr std::string_view kVariables = R"({
    "#project": "p1",
    "dev": {"#$node": {"id": "A-7", "_tableName": "node"}},
    "num": {"#$node": {"id": 12, "_tableName": "node"}},
    "u": {"#$user": {"id": "U1", "_tableName": "user"}},
    "m": {"#$model": {"id": "M1", "_tableName": "model"}},
    "d": {"#$dept": {"id": "D1", "_tableName": "department"}},
    "w": {"#$warn": {"id": "W1", "_tableName": "warning"}},
    "x#$y": {"id": "X1", "_tableName": "user"},
    "noid": {"#$node": {"_tableName": "node"}},
    "notable": {"#$node": {"id": "A-8", "_tableName": ""}}
})";

// The API client against a real redis-server holding the token of project p1 and the fake
// platform services. Both servers live for the whole suite; the recorded requests are cleared
// before every test.
class FindExtraTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        redis_ = new RedisServer();
        platform_ = new FakePlatform();
        ASSERT_TRUE(redis_->Ready());
        // The token is stored in the hash under the project id. Its type and access token return
        // later as the header "Bearer t1".
        redis_->Command({"HSET", "authToken", "p1",
                         R"({"tokenType":"Bearer","expiresAt":4000000000,"accessToken":"t1"})"});
        config::Redis cfg;
        cfg.Addrs = {redis_->Addr()};
        auto db = redisdb::NewRedisDB(cfg);
        ASSERT_TRUE(db) << db.error().Text();
        // The wrapper is kept for the whole suite because its clean function has to be called at
        // teardown, while the client works with the value inside it.
        db_ = new redisdb::WithCleanup<std::shared_ptr<redisdb::Client>>(std::move(*db));
        client_ = new std::shared_ptr<api::Client>(
            api::NewClient(db_->value, api::Config{"", platform_->Host(), 5}));
    }

    static void TearDownTestSuite() {
        // Things go in reverse order of creation: the client, the database connection it uses,
        // then the servers behind them. The database pointer is still null if setup stopped early,
        // so clean must not be called through it unchecked, whereas deleting a null pointer does
        // nothing.
        delete client_;
        client_ = nullptr;
        if (db_ != nullptr) {
            db_->clean();
        }
        delete db_;
        db_ = nullptr;
        delete platform_;
        platform_ = nullptr;
        delete redis_;
        redis_ = nullptr;
    }

    void SetUp() override {
        // A failed assertion in SetUpTestSuite can leave client_ null, and find dereferences it.
        ASSERT_NE(client_, nullptr);
        platform_->Clear();
        platform_->SetReply("", FakeReply{});
        // Parsing and writing the literal again gives the tests compact text, and stops at once if
        // the literal is not valid JSON.
        auto parsed = util::json::Parse(kVariables);
        ASSERT_TRUE(parsed);
        vars_ = *util::json::Marshal(*parsed);
    }

    Result<Lookup> find(std::string_view path, std::string_view vars) {
        return FindExtra(ctx_, **client_, path, vars);
    }
    Result<Lookup> find(std::string_view path) { return find(path, vars_); }

    static void reply(const std::string& path, int status, std::string body) {
        FakeReply r;
        r.status = status;
        r.body = std::move(body);
        platform_->SetReply(path, r);
    }

    static inline RedisServer* redis_ = nullptr;
    static inline FakePlatform* platform_ = nullptr;
    static inline redisdb::WithCleanup<std::shared_ptr<redisdb::Client>>* db_ = nullptr;
    static inline std::shared_ptr<api::Client>* client_ = nullptr;

    logger::Context ctx_;
    std::string vars_;
};

// Sets TZ for the scope; the time placeholder formats local time.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        // The old value is copied into a string because the pointer from getenv may not survive
        // the setenv that follows. The tzset call then makes the C library take up the new zone.
        if (const char* old = std::getenv("TZ")) {
            saved_ = old;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // A variable that was not set is removed again, since an empty TZ is not the same as none.
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would restore the old zone a second time, at the end of its own scope.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

TEST_F(FindExtraTest, TimePlaceholderFormatsLocalTimeWithoutReads) {
    // POSIX zone strings count hours west of Greenwich as positive, so "CST-8" lies eight hours
    // east, and 01:05:07 UTC becomes 09:05:07.
    ScopedTimeZone tz("CST-8");
    // 2021-03-04 01:05:07 UTC, 09:05:07 at UTC+8.
    WallClock clock = [] { return std::chrono::system_clock::from_time_t(1614819907); };
    struct Case {
        std::string_view path;
        std::string text;
        std::string error;
    };
    // The name must be followed by the end of the path or a comma. The part up to the next comma
    // picks the format: "date" gives the day alone, while anything else, even an empty part, gives
    // date and time. So "#$time,date,x" still yields "2021-03-04", but "#$timex" is refused.
    const Case cases[] = {
        {"#$time", "2021-03-04 09:05:07", ""},
        {"#$time,datetime", "2021-03-04 09:05:07", ""},
        {"#$time,x", "2021-03-04 09:05:07", ""},
        {"#$time,", "2021-03-04 09:05:07", ""},
        {"#$time,date", "2021-03-04", ""},
        {"#$time,date,x", "2021-03-04", ""},
        {"#$timex", "", "系统时间变量格式不正确"},
        {"#$time.date", "", "系统时间变量格式不正确"},
        {"#$time;date", "", "系统时间变量格式不正确"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        // No project id is needed either.
        auto got = FindExtra(ctx_, **client_, c.path, "{}", clock);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Text(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->kind, Kind::kString);
        EXPECT_EQ(got->Text(), c.text);
        EXPECT_EQ(got->Value(), Value(c.text));
    }
    // Without a clock argument the current time is used, so only the shape of the text can be
    // checked.
    auto now = find("#$time");
    ASSERT_TRUE(now);
    EXPECT_THAT(now->Text(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_TRUE(platform_->Requests().empty());
}

TEST_F(FindExtraTest, PathShapeAndProjectAreCheckedBeforeAnyRead) {
    struct Case {
        std::string_view path;
        std::string_view vars;
        std::string error;
    };
    // The rows follow the order of the checks. A malformed path is reported even though "{}" has
    // no project either; next comes the project id, which must be a non-empty "#project"; then the
    // record id, the table name, and whether that table can be read. A name absent from the
    // variables, such as "other", gives the same error as one without an id.
    const Case cases[] = {
        {"a.#$node", "{}", "变量[a.#$node]配置格式不正确"},
        {"#$systemVariable", "{}", "变量[#$systemVariable]配置格式不正确"},
        {"x#$y", "{}", "变量[x#$y]配置格式不正确"},
        {"dev.#$node.name", "{}", "项目ID变量为空"},
        {"dev.#$node.name", R"({"#project":""})", "项目ID变量为空"},
        {"dev.#$node.name", R"({"#project":null})", "项目ID变量为空"},
        {"#$systemVariable.speed", R"({"project":"p1"})", "项目ID变量为空"},
        {"noid.#$node.name", "", "项目[p1]变量[noid.#$node.name]ID变量为空"},
        {"notable.#$node.name", "", "项目[p1]变量[notable.#$node.name]表名变量为空"},
        {"w.#$warn.name", "", "项目[p1]变量[w.#$warn.name]变量不存在"},
        {"other.#$node.name", "", "项目[p1]变量[other.#$node.name]ID变量为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::string(c.vars));
        // An empty vars field selects the fixture's variables, which is why a case without any
        // variables has to say "{}".
        auto got = find(c.path, c.vars.empty() ? std::string_view(vars_) : c.vars);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.error);
    }
    // The failures above must all come before any request is sent.
    EXPECT_TRUE(platform_->Requests().empty());
}

TEST_F(FindExtraTest, SystemVariableQueriesByUidWithProjection) {
    reply("/core/systemVariable", 200, R"([{"uid":"speed","type":"number","value":12,"x":1}])");
    // Only the segment right after the marker is the uid. The further segment "extra" changes
    // neither the query nor the result.
    for (std::string_view path : {"#$systemVariable.speed", "#$systemVariable.speed.extra"}) {
        SCOPED_TRACE(std::string(path));
        platform_->Clear();
        auto got = find(path);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->kind, Kind::kNumber);
        // raw is the JSON text of the value, while Value() decodes it, here to the double 12.0.
        EXPECT_EQ(got->raw, "12");
        EXPECT_EQ(got->Value(), Value(12.0));
        auto requests = platform_->Requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, "/core/systemVariable");
        EXPECT_EQ(requests[0].Header("x-request-project"), "p1");
        EXPECT_EQ(requests[0].Header("Authorization"), "Bearer t1");
        // {"filter":{"uid":"speed"},"project":{"type":1,"uid":1,"value":1}}
        EXPECT_EQ(requests[0].query,
                  "query=%7B%22filter%22%3A%7B%22uid%22%3A%22speed%22%7D%2C%22project%22%3A%7B%22"
                  "type%22%3A1%2C%22uid%22%3A1%2C%22value%22%3A1%7D%7D");
    }
}

TEST_F(FindExtraTest, SystemVariableValuesAndFailures) {
    struct Case {
        int status;
        std::string body;
        // No kind means that the lookup should fail, and raw_or_error then holds the error text.
        std::optional<Kind> kind;
        std::string raw_or_error;
    };
    const Case cases[] = {
        {200, R"([{"uid":"speed","value":null}])", Kind::kNull, "null"},
        {200, R"([{"uid":"speed","value":{"b":[1],"a":"<"}}])", Kind::kJSON,
         R"({"a":"\u003c","b":[1]})"},
        {200, R"([{"uid":"speed","value":"fast"},{"uid":"speed","value":"slow"}])", Kind::kString,
         R"("fast")"},
        {200, R"([{"uid":"speed"}])", Kind::kNull, "null"},
        {200, "[]", std::nullopt, "项目[p1]系统变量[speed]未找到"},
        {500, "  boom \n", std::nullopt, "项目[p1]查询系统变量[#$systemVariable.speed.v]错误,boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        reply("/core/systemVariable", c.status, c.body);
        auto got = find("#$systemVariable.speed.v");
        if (!c.kind) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Text(), c.raw_or_error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_TRUE(got->Exists());
        EXPECT_EQ(got->kind, *c.kind);
        EXPECT_EQ(got->raw, c.raw_or_error);
    }
    // An answer that is not a list of records is a failed query too.
    reply("/core/systemVariable", 200, R"({"uid":"speed"})");
    auto got = find("#$systemVariable.speed");
    ASSERT_FALSE(got);
    // Only the start is compared; the cause after the comma is left open.
    EXPECT_THAT(got.error().Text(),
                ::testing::StartsWith("项目[p1]查询系统变量[#$systemVariable.speed]错误,"));
}

// The field uid is answered from the id in the variables and keeps its JSON type: "A-7" stays a
// string and 12 stays a number.
TEST_F(FindExtraTest, NodeUidIsTheIdItselfWithoutARead) {
    auto got = find("dev.#$node.uid");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->kind, Kind::kString);
    EXPECT_EQ(got->Text(), "A-7");
    auto num = find("num.#$node.uid");
    ASSERT_TRUE(num) << num.error().Text();
    EXPECT_EQ(num->kind, Kind::kNumber);
    EXPECT_EQ(num->raw, "12");
    EXPECT_TRUE(platform_->Requests().empty());
}

TEST_F(FindExtraTest, RecordsAreReadByIdFromTheirTable) {
    // Node records are requested under an extra "_id" segment, while the other tables put the id
    // directly after the table name.
    reply("/core/node/_id/A-7", 200, R"({"name":"Pump","attr":{"n":null,"list":[3,4]}})");
    reply("/core/node/_id/12", 200, R"({"name":"Twelve"})");
    reply("/core/user/U1", 200, R"({"name":"Ann"})");
    reply("/core/model/M1", 200, R"({"name":"M"})");
    reply("/core/department/D1", 200, R"({"name":"Ops"})");
    reply("/core/user/X1", 200, R"({"z":"from x"})");
    struct Case {
        std::string_view path;
        std::string request;
        Kind kind;
        std::string raw;
    };
    // The "_tableName" value picks the table, not the marker: "x#$y" reads a user. A numeric id is
    // written into the path as text, so 12 gives "/core/node/_id/12". What remains of the path
    // walks into the record, with list positions counted from zero, so "attr.list.1" in [3,4] is
    // 4.
    const Case cases[] = {
        {"dev.#$node.name", "/core/node/_id/A-7", Kind::kString, R"("Pump")"},
        {"dev.#$node.attr", "/core/node/_id/A-7", Kind::kJSON, R"({"list":[3,4],"n":null})"},
        {"dev.#$node.attr.list.1", "/core/node/_id/A-7", Kind::kNumber, "4"},
        {"dev.#$node.attr.n", "/core/node/_id/A-7", Kind::kNull, "null"},
        {"num.#$node.name", "/core/node/_id/12", Kind::kString, R"("Twelve")"},
        {"u.#$user.name", "/core/user/U1", Kind::kString, R"("Ann")"},
        {"m.#$model.name", "/core/model/M1", Kind::kString, R"("M")"},
        {"d.#$dept.name", "/core/department/D1", Kind::kString, R"("Ops")"},
        {"x#$y.z", "/core/user/X1", Kind::kString, R"("from x")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        // Clear drops the recorded requests but leaves the replies set above, so each case counts
        // its own single request.
        platform_->Clear();
        auto got = find(c.path);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->raw, c.raw);
        auto requests = platform_->Requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, c.request);
        EXPECT_EQ(requests[0].Header("x-request-project"), "p1");
    }
}

TEST_F(FindExtraTest, RecordFailuresNameTheTable) {
    for (const char* path :
         {"/core/node/_id/A-7", "/core/user/U1", "/core/model/M1", "/core/department/D1"}) {
        reply(path, 404, "no such record");
    }
    struct Case {
        std::string_view path;
        std::string error;
    };
    // The same reply body gives a different message for each table, since the word before the
    // cause names the kind of record that was read.
    const Case cases[] = {
        {"dev.#$node.name", "项目[p1]变量[dev.#$node.name]查询资产错误,no such record"},
        {"u.#$user.name", "项目[p1]变量[u.#$user.name]查询用户错误,no such record"},
        {"m.#$model.name", "项目[p1]变量[m.#$model.name]查询模型错误,no such record"},
        {"d.#$dept.name", "项目[p1]变量[d.#$dept.name]查询部门错误,no such record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        auto got = find(c.path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.error);
    }
    // This replaces the 404 set above for the same path. The record is now found but has no
    // "size", so the error speaks of a missing variable and not of a failed query.
    reply("/core/node/_id/A-7", 200, R"({"name":"Pump"})");
    auto missing = find("dev.#$node.size");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "项目[p1]变量[dev.#$node.size]变量不存在");
}

TEST_F(FindExtraTest, TemplatesReachThePlatformOnlyForMissingMarkerPaths) {
    reply("/core/node/_id/A-7", 200, R"({"name":"Pump"})");
    // One string mixes both placeholder forms, ${...} and {{...}}, with plain text around them,
    // and both must be replaced in place.
    auto parsed = util::json::Parse(
        R"({"url":"http://h/${dev.#$node.name}?id={{dev.#$node.uid}}","own":"${dev.#$node.id}"})");
    ASSERT_TRUE(parsed);
    auto got = ConvertVariable(ctx_, **client_, vars_, *parsed);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)["url"], "http://h/Pump?id=A-7");
    EXPECT_EQ((*got)["own"], "A-7");  // found among the variables: no platform lookup
    // Of the three placeholders only the name needs a read; the uid is taken from the id in the
    // variables.
    EXPECT_EQ(platform_->Requests().size(), 1U);

    // Here the whole value is one template string. The error of the lookup is kept in full, behind
    // a prefix that names the template.
    auto failed = ConvertVariable(ctx_, **client_, vars_, Value("${w.#$warn.name}"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(),
              "替换模版[${w.#$warn.name}]数据错误,项目[p1]变量[w.#$warn.name]变量不存在");
}

}  // namespace
}  // namespace kestrune::flow
