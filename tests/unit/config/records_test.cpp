/*
 * Checks the configuration records from three sides: the connection strings they build, the
 * yes-or-no questions they answer about hook and run mode, and the JSON they encode to. Connection
 * strings are compared as whole texts, so field order and separators count as much as the values.
 * The encoding tests start from a default Config, or one with a few fields set, and look at key
 * names, key order and nulls. Each test builds its own records, and nothing is shared between
 * them.
 */
#include "config/records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/config.h"
#include "util/json.h"

namespace kestrune::config {
namespace {

TEST(RecordsTest, MySQLDSNKeepsEmptyParametersAndWritesPortInDecimal) {
    // The braces fill the fields by position: host, port, user, password, database, parameters.
    // Reordering the members of the record would silently change what these tests check.
    MySQL db{"db.local", 3306, "root", "p@ss:w/rd", "zomvel", ""};
    // The question mark is written even when there are no parameters. The password goes in as it
    // stands, with its @, : and / unescaped.
    EXPECT_EQ(db.DSN(), "root:p@ss:w/rd@tcp(db.local:3306)/zomvel?");
    db.Parameters = "charset=utf8mb4&parseTime=True";
    EXPECT_EQ(db.DSN(), "root:p@ss:w/rd@tcp(db.local:3306)/zomvel?charset=utf8mb4&parseTime=True");
}

TEST(RecordsTest, PostgresDSNFieldOrder) {
    // The braces give the password before the database name, whereas DSN writes dbname first.
    const Postgres db{"pg", 5432, "admin", "secret", "flow", "disable"};
    EXPECT_EQ(db.DSN(), "host=pg port=5432 user=admin dbname=flow password=secret sslmode=disable");
}

TEST(RecordsTest, Sqlite3DSNIsThePath) {
    EXPECT_EQ(Sqlite3{"/var/lib/app.db"}.DSN(), "/var/lib/app.db");
    EXPECT_EQ(Sqlite3{}.DSN(), "");
}

TEST(RecordsTest, BrokerAddresses) {
    const MQTT mqtt{"broker", 1883, "user", "pass"};
    // User and password are set but do not appear in the MQTT address, unlike in the RabbitMQ one
    // below.
    EXPECT_EQ(mqtt.DNS(), "tcp://broker:1883");

    RabbitMQ rabbit{"mq", 5672, "guest", "g@est", "", "ex", "q"};
    // With an empty VHost the slash after the port stays. The last two fields, "ex" and "q", are
    // not part of the address.
    EXPECT_EQ(rabbit.DNS(), "amqp://guest:g@est@mq:5672/");
    rabbit.VHost = "prod";
    EXPECT_EQ(rabbit.DNS(), "amqp://guest:g@est@mq:5672/prod");
}

// The whole value has to match: another case or a trailing blank makes both questions answer
// false.
TEST(RecordsTest, LogHookValuesAreCaseSensitive) {
    struct Case {
        const char* hook;
        bool gorm;
        bool mongo;
    };
    const Case cases[] = {
        {"gorm", true, false},   {"mongo", false, true}, {"GORM", false, false},
        {"Mongo", false, false}, {"", false, false},     {"gorm ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        const LogHook hook(c.hook);
        EXPECT_EQ(hook.IsGorm(), c.gorm);
        EXPECT_EQ(hook.IsMongo(), c.mongo);
    }
}

TEST(RecordsTest, IsDebugModeOnlyForExactDebug) {
    Config cfg;
    EXPECT_FALSE(cfg.IsDebugMode());
    cfg.RunMode = "debug";
    EXPECT_TRUE(cfg.IsDebugMode());
    cfg.RunMode = "Debug";
    EXPECT_FALSE(cfg.IsDebugMode());
    cfg.RunMode = "release";
    EXPECT_FALSE(cfg.IsDebugMode());
}

// Collects the keys in the order the object holds them. The order checks below depend on
// OrderedValue keeping insertion order; a type that sorts its keys would make them meaningless.
std::vector<std::string> keysOf(const util::json::OrderedValue& value) {
    std::vector<std::string> keys;
    for (const auto& item : value.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

TEST(RecordsTest, FieldTablesUseTheConfigurationKeysInDeclarationOrder) {
    const auto encoded = util::json::Encode(Config{});
    // Comparing whole vectors checks names, order and number of keys at once, so adding a field to
    // the record means adding its key here at the same position.
    EXPECT_EQ(keysOf(encoded),
              (std::vector<std::string>{
                  "RunMode",  "Swagger",    "PrintConfig", "HTTP",        "Log",
                  "Root",     "JWTAuth",    "Captcha",     "RateLimiter", "CORS",
                  "GZIP",     "Redis",      "Mongo",       "TSDB",        "Gorm",
                  "MySQL",    "Postgres",   "Sqlite3",     "MQ",          "MQTT",
                  "RabbitMQ", "ApiGateway", "Zeebe",       "Minio",       "SpeechSynthesis"}));
    EXPECT_EQ(
        keysOf(encoded["Log"]),
        (std::vector<std::string>{"Level", "Format", "Output", "OutputFile", "MaxAge",
                                  "RotationTime", "RotationSize", "RotationCount", "EnableHook",
                                  "HookLevels", "Hook", "HookMaxThread", "HookMaxBuffer"}));
    // Keys are compared letter by letter, so the spelling here has to be exactly the one that is
    // encoded.
    EXPECT_EQ(keysOf(encoded["GZIP"]),
              (std::vector<std::string>{"Enable", "ExcludedExtentions", "ExcludedPaths"}));
    EXPECT_EQ(keysOf(encoded["Minio"]),
              (std::vector<std::string>{"Endpoint", "AccessKeyID", "SecretAccessKey", "UseSSl",
                                        "ExpireIn"}));
    EXPECT_EQ(keysOf(encoded["TSDB"]), (std::vector<std::string>{"DBType", "DBName", "Timeout",
                                                                 "Influx", "Influx2", "Taos"}));
    // For this record only the number of keys is checked, and for Gorm below only the last key.
    EXPECT_EQ(encoded["TSDB"]["Influx2"].size(), 15U);
    EXPECT_EQ(keysOf(encoded["Gorm"]).back(), "Sqlite3");
}

TEST(RecordsTest, AbsentListsAndOptionalsEncodeAsNull) {
    Config cfg;
    cfg.Log.Hook = "gorm";
    // Assigning an empty vector makes the list present but empty. That is different from a list
    // never set: this one encodes as [], the untouched AllowMethods as null.
    cfg.CORS.AllowOrigins = std::vector<std::string>{};
    const auto encoded = util::json::Encode(cfg);
    EXPECT_TRUE(encoded["Log"]["HookLevels"].is_null());
    EXPECT_EQ(encoded["Log"]["Hook"], "gorm");
    EXPECT_TRUE(encoded["CORS"]["AllowOrigins"].is_array());
    EXPECT_TRUE(encoded["CORS"]["AllowMethods"].is_null());
    EXPECT_TRUE(encoded["TSDB"]["Influx"]["Timeout"].is_null());
    EXPECT_TRUE(encoded["TSDB"]["Influx2"]["UseGZip"].is_null());
    // A plain number field has no absent state, so its default is written as 0 and not as null.
    EXPECT_EQ(encoded["Mongo"]["HeartbeatInterval"], 0);
}

TEST(RecordsTest, ApiConfigKeys) {
    // Marshal is expected to return compact text with the keys in field order, and Timeout stays a
    // number.
    const auto encoded = util::json::Encode(api::Config{"https", "gw:8080", 30});
    EXPECT_EQ(util::json::Marshal(encoded).value(),
              R"({"Schema":"https","Host":"gw:8080","Timeout":30})");
}

}  // namespace
}  // namespace kestrune::config
