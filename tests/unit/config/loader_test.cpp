/*
 * Runs configuration loading from path to record, then printing. Locate turns the given paths into
 * a base name, a format and a list of directories; Load searches these, parses the file, lets
 * environment values replace what was read and decodes the result into a record. The fixture
 * supplies a scratch directory and a fake environment that also notes which names were asked for.
 * The remaining tests cover PrintJSON, the stamped FatalLine and ProcessEnv, and those that change
 * the real process environment put it back afterwards.
 */
#include "config/loader.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "config/print.h"

namespace kestrune::config {
namespace {

namespace fs = std::filesystem;
using AppConfig = app::config::Config;

// A scratch directory per test with a conf/ folder inside.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrune-config-XXXXXX").string();
        // mkdtemp overwrites the six trailing X characters in place, so it needs a writable
        // buffer, and pattern holds the real directory name afterwards. A failed assertion here
        // keeps the test body from running.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "conf");
        // The trailing slash lets tests append a file name directly, and it matches the form in
        // which Locate and the not-found message give directories.
        conf_ = (root_ / "conf").string() + "/";
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        fs::remove_all(root_, ec);
    }

    void write(const std::string& name, const std::string& content) {
        // Binary mode keeps line breaks exactly as the test wrote them. The stream closes on
        // return, so the content is in place before Load opens the file.
        std::ofstream out(conf_ + name, std::ios::binary);
        out << content;
    }

    // An environment made of the given variables only; every name asked for is recorded.
    EnvLookup env(std::map<std::string, std::string> vars = {}) {
        // The lambda owns its copy of the variables but records names through this, so it must not
        // outlive the fixture.
        return
            [this, vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
                asked_.insert(name);
                auto it = vars.find(name);
                if (it == vars.end()) {
                    return std::nullopt;
                }
                return it->second;
            };
    }

    // Runs Load with no variables set and returns the error text, or a marker if the load
    // unexpectedly succeeds.
    template <class T = AppConfig>
    std::string loadError(const std::vector<std::string>& paths) {
        auto loaded = Load<T>(paths, env());
        return loaded ? std::string("<loaded>") : loaded.error().Text();
    }

    fs::path root_;
    std::string conf_;
    // Collects names from each lookup made through env() in a test. Being a set, it ignores
    // repeats and the order of the lookups.
    std::set<std::string> asked_;
};

TEST_F(LoaderTest, LocateSplitsDirectoryNameAndFormat) {
    auto loc = Locate({"./conf/config.yaml"});
    EXPECT_EQ(loc.name, "config");
    EXPECT_EQ(loc.format, "yaml");
    EXPECT_EQ(loc.dirs, (std::vector<std::string>{"./conf/"}));

    // With several paths the last one decides the name and the format, here w and toml.
    // Directories are collected in the order given without repeats, and w.toml adds none because
    // it has no directory part.
    loc = Locate({"a/x.yaml", "b/y.v2.json", "a/z.yaml", "w.toml"});
    EXPECT_EQ(loc.name, "w");
    EXPECT_EQ(loc.format, "toml");
    EXPECT_EQ(loc.dirs, (std::vector<std::string>{"a/", "b/"}));

    // Nothing stands before the dot, so the name falls back to config while the format is still
    // taken from the extension.
    loc = Locate({"/etc/.yaml"});
    EXPECT_EQ(loc.name, "config");
    EXPECT_EQ(loc.format, "yaml");
    EXPECT_EQ(loc.dirs, (std::vector<std::string>{"/etc/"}));

    // The dot at the start of the path belongs to the directory and must not be taken for the
    // start of an extension.
    loc = Locate({"./conf/config"});
    EXPECT_EQ(loc.name, "config");
    EXPECT_FALSE(loc.format.has_value());
}

TEST_F(LoaderTest, ReadsTheGivenFileInItsFormat) {
    write("config.yaml", "RunMode: release\nHTTP:\n  Port: 8080\n");
    auto loaded = Load<AppConfig>({conf_ + "config.yaml"}, env());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->RunMode, "release");
    EXPECT_EQ(loaded->HTTP.Port, 8080);
}

TEST_F(LoaderTest, JsonIsFoundBeforeYamlAndParsedAsTheGivenFormat) {
    // Both files share the base name, and the JSON one is found first although the path says yaml.
    // It is then read by the YAML parser, which works because this JSON text is also valid YAML.
    write("config.yaml", "RunMode: from-yaml\n");
    write("config.json", R"({"RunMode": "from-json", "HTTP": {"Port": 81}})");
    auto loaded = Load<AppConfig>({conf_ + "config.yaml"}, env());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->RunMode, "from-json");
    EXPECT_EQ(loaded->HTTP.Port, 81);

    // The same JSON file read as TOML is not valid.
    EXPECT_TRUE(loadError({conf_ + "config.toml"})
                    .starts_with("Fatal error config file:  While parsing config: toml: line 1 "))
        << loadError({conf_ + "config.toml"});
}

TEST_F(LoaderTest, SearchOrderAcrossExtensionsAndDirectories) {
    fs::create_directories(root_ / "other");
    const std::string other = (root_ / "other").string() + "/";
    write("app.ini", "RunMode = from-ini\n");
    write("app.env", "RunMode=from-env\n");
    {
        // The inner block closes the stream, so the text is flushed to disk before Load reads it.
        std::ofstream out(other + "app.json");
        out << R"({"RunMode": "from-other-dir"})";
    }
    // The first directory wins even though the later one has a json file; env beats ini.
    auto loaded = Load<AppConfig>({conf_ + "app.env", other + "app.env"}, env());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->RunMode, "from-env");

    // A directory of that name is not a file.
    fs::create_directories(root_ / "conf" / "svc.json");
    // A file with no extension at all is still a candidate for the base name, and it is read in
    // the format the path asked for.
    write("svc", "RunMode: bare\n");
    loaded = Load<AppConfig>({conf_ + "svc.yaml"}, env());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->RunMode, "bare");
}

TEST_F(LoaderTest, NotFoundNamesTheBaseNameAndTheDirectories) {
    // A bare file name contributes no directory, and none is added in its place, so the list in
    // the message is empty.
    EXPECT_EQ(loadError({"config.yaml"}),
              "Fatal error config file:  Config File \"config\" Not Found in \"[]\"");
    // Directories are listed in the order given, separated by a blank and with their slashes kept.
    EXPECT_EQ(loadError({"./conf-missing/service.yaml", "/nowhere/service.yaml"}),
              "Fatal error config file:  Config File \"service\" Not Found in "
              "\"[./conf-missing/ /nowhere/]\"");
    // With no paths at all the base name falls back to config.
    EXPECT_EQ(loadError({}),
              "Fatal error config file:  Config File \"config\" Not Found in \"[]\"");
}

TEST_F(LoaderTest, PathWithoutExtensionIsRefused) {
    // A file called config does exist in the scratch directory, so the second path below is
    // refused for its missing format and not because the search came up empty. A dot with nothing
    // after it counts as no extension.
    write("config", "RunMode: debug\n");
    EXPECT_EQ(loadError({"./conf/config"}),
              "Fatal error config file:  config file name \"./conf/config\" has no extension; name "
              "the format, e.g. config.yaml");
    EXPECT_EQ(loadError({conf_ + "config."}),
              "Fatal error config file:  config file name \"" + conf_ +
                  "config.\" has no extension; name the format, e.g. config.yaml");
}

TEST_F(LoaderTest, UnsupportedFormatIsReportedOnceTheFileIsFound) {
    write("config.yaml", "RunMode: debug\n");
    // The search goes by base name, so config.yaml is found, but the format keeps the case it was
    // written in and YAML is not accepted for yaml.
    EXPECT_EQ(loadError({conf_ + "config.YAML"}),
              "Fatal error config file:  Unsupported Config Type \"YAML\"");
    // The search recognises the hcl extension although no parser accepts the format, so the error
    // is about the type and not about a missing file.
    write("other.hcl", "RunMode = \"debug\"\n");
    EXPECT_EQ(loadError({conf_ + "other.hcl"}),
              "Fatal error config file:  Unsupported Config Type \"hcl\"");
    // The search runs before the format is checked, so a missing file hides the unsupported
    // format.
    EXPECT_EQ(loadError({conf_ + "missing.YAML"}),
              "Fatal error config file:  Config File \"missing\" Not Found in \"[" + conf_ + "]\"");
}

TEST_F(LoaderTest, ParseAndDecodeFailures) {
    write("bad.json", R"({"RunMode": "debug",})");
    EXPECT_EQ(loadError({conf_ + "bad.json"}),
              "Fatal error config file:  While parsing config: invalid character '}' looking for "
              "beginning of object key string");

    // This text is well-formed YAML, so it passes the parser and fails in the decoding step. That
    // step has its own prefix and names the key path.
    write("typed.yaml", "HTTP:\n  Port: abc\n");
    EXPECT_EQ(
        loadError({conf_ + "typed.yaml"}),
        "unable to decode into struct:  1 error(s) decoding:\n\n* cannot parse 'HTTP.Port' as "
        "int: strconv.ParseInt: parsing \"abc\": invalid syntax");
}

TEST_F(LoaderTest, EnvironmentOverridesKeysPresentInTheFile) {
    // Keys with an empty value still count as present: Host holds empty text and Password holds
    // null, and both are looked up. CORS is an empty map without leaves, so nothing below it is.
    write("config.yaml",
          "runMode: debug\n"
          "HTTP:\n"
          "  Port: 80\n"
          "  Host: ''\n"
          "Redis:\n"
          "  Addrs: [x:1]\n"
          "  Password:\n"
          "CORS: {}\n");
    auto loaded = Load<AppConfig>({conf_ + "config.yaml"}, env({{"RUNMODE", "release"},
                                                                {"HTTP.PORT", "0x1F90"},
                                                                {"HTTP.HOST", ""},
                                                                {"REDIS.ADDRS", "a:1,b:2"},
                                                                {"REDIS.PASSWORD", "from-env"},
                                                                {"FLOWTYPENAME", "not-in-file"},
                                                                {"CORS.ENABLE", "true"}}));
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->RunMode, "release");
    // The override is text and follows the same number rules as a value in the file: 0x1F90 is
    // 4096 + 3840 + 144 = 8080.
    EXPECT_EQ(loaded->HTTP.Port, 8080);
    EXPECT_EQ(loaded->HTTP.Host, "");
    EXPECT_EQ(loaded->Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(loaded->Redis.Password, "from-env");
    // The variable exists, but the file has no such key, so the dotted form leaves the member at
    // its default.
    EXPECT_EQ(loaded->FlowTypeName, "");
    EXPECT_FALSE(loaded->CORS.Enable);
    // Only leaves are looked up, by their upper-cased full path.
    EXPECT_EQ(asked_, (std::set<std::string>{"RUNMODE", "HTTP.PORT", "HTTP.HOST", "REDIS.ADDRS",
                                             "REDIS.PASSWORD"}));
}

TEST_F(LoaderTest, ShellNamesOverrideKeysInTheFileAndAbsentOnes) {
    // The file covers the ways a key can be missing: HTTP exists without Host, Redis is a level
    // with nothing in it, and CORS is not there at all.
    write("config.yaml",
          "RunMode: debug\n"
          "HTTP:\n"
          "  Port: 80\n"
          "Redis:\n"
          "Zeebe: {GatewayAddress: a:1}\n");
    // KESTRUNE_NOSUCHKEY matches no member of the record and must not make the load fail.
    std::map<std::string, std::string> shell = {{"KESTRUNE_RUNMODE", "release"},
                                                {"KESTRUNE_HTTP_PORT", "18090"},
                                                {"KESTRUNE_HTTP_HOST", "127.0.0.2"},
                                                {"KESTRUNE_REDIS_ADDRS", "r:1,r:2"},
                                                {"KESTRUNE_ZEEBE_CLIENTSECRET", "s3"},
                                                {"KESTRUNE_CORS_ENABLE", "true"},
                                                {"KESTRUNE_ZEEBE_GATEWAYADDRESS", "shell:1"},
                                                {"KESTRUNE_NOSUCHKEY", "x"}};
    // The map is captured by reference, so the change made to it further down is seen by the
    // second load through this same function.
    EnvLookup shell_env = [&](const std::string& name) -> std::optional<std::string> {
        auto it = shell.find(name);
        return it == shell.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The dotted name beats its shell form, for keys in the file.
    auto loaded = Load<AppConfig>({conf_ + "config.yaml"},
                                  env({{"ZEEBE.GATEWAYADDRESS", "dotted:1"}}), shell_env);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->RunMode, "release");
    EXPECT_EQ(loaded->HTTP.Port, 18090);
    EXPECT_EQ(loaded->HTTP.Host, "127.0.0.2");                                 // absent key
    EXPECT_EQ(loaded->Redis.Addrs, (std::vector<std::string>{"r:1", "r:2"}));  // empty level
    EXPECT_EQ(loaded->Zeebe.ClientSecret, "s3");
    EXPECT_TRUE(loaded->CORS.Enable);  // absent level
    EXPECT_EQ(loaded->Zeebe.GatewayAddress, "dotted:1");

    // Without the dotted name the shell form applies; an empty value counts as unset.
    shell["KESTRUNE_HTTP_PORT"] = "";
    loaded = Load<AppConfig>({conf_ + "config.yaml"}, env(), shell_env);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->Zeebe.GatewayAddress, "shell:1");
    EXPECT_EQ(loaded->HTTP.Port, 80);
}

TEST(ShellEnvNameTest, JoinsLevelsWithUnderscores) {
    // Dots become underscores and letters are upper-cased, but words inside one level are not
    // split, so ClientSecret turns into CLIENTSECRET.
    EXPECT_EQ(ShellEnvName("HTTP.Port"), "KESTRUNE_HTTP_PORT");
    EXPECT_EQ(ShellEnvName("Zeebe.ClientSecret"), "KESTRUNE_ZEEBE_CLIENTSECRET");
    EXPECT_EQ(ShellEnvName("RunMode"), "KESTRUNE_RUNMODE");
}

TEST_F(LoaderTest, EnvironmentOverrideCanFailToDecode) {
    write("config.json", R"({"HTTP": {"Port": 80}})");
    // The file itself holds a valid 80. The failure therefore shows that overrides are put in
    // place before decoding and are reported by key path, just like a value from the file.
    auto loaded = Load<AppConfig>({conf_ + "config.json"}, env({{"HTTP.PORT", "eighty"}}));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(
        loaded.error().Text(),
        "unable to decode into struct:  1 error(s) decoding:\n\n* cannot parse 'HTTP.Port' as "
        "int: strconv.ParseInt: parsing \"eighty\": invalid syntax");
}

TEST_F(LoaderTest, EveryFormatFillsTheSameRecord) {
    struct Case {
        const char* file;
        const char* content;
    };
    // The rows spell the same settings in the ways their formats allow. Flat formats write levels
    // as dotted keys and lists as comma text. The timeout is 30 throughout: 036 is octal, 3 * 8 +
    // 6, while 0x1e is hexadecimal, 16 + 14, and 30.0 loses its fraction.
    const Case cases[] = {
        {"c.json",
         R"({"runmode":"release","flowTypeName":"webhook","http":{"port":8080},
             "redis":{"addrs":["a:1","b:2"]},"cors":{"enable":true},"api":{"timeout":"30"}})"},
        {"c.yaml",
         "RunMode: release\nFlowTypeName: webhook\nHTTP:\n  Port: 8080\nRedis:\n  Addrs:\n"
         "    - a:1\n    - b:2\nCORS:\n  Enable: true\nAPI:\n  Timeout: 30\n"},
        {"c.yml",
         "{RunMode: release, FlowTypeName: webhook, HTTP: {Port: '8080'}, "
         "Redis: {Addrs: 'a:1,b:2'}, CORS: {Enable: 1}, API: {Timeout: 30.0}}\n"},
        {"c.toml",
         "RunMode = \"release\"\nFlowTypeName = \"webhook\"\n[HTTP]\nPort = 8080\n[Redis]\n"
         "Addrs = [\"a:1\", \"b:2\"]\n[CORS]\nEnable = true\n[API]\nTimeout = 30\n"},
        {"c.env",
         "RUNMODE=release\nFLOWTYPENAME=webhook\nHTTP.PORT=8080\nREDIS.ADDRS=a:1,b:2\n"
         "CORS.ENABLE=true\nAPI.TIMEOUT=30\n"},
        {"c.dotenv",
         "RunMode=release\nFlowTypeName=webhook\nhttp.port=8080\nredis.addrs=a:1,b:2\n"
         "cors.enable=t\napi.timeout=30\n"},
        {"c.properties",
         "RunMode=release\nFlowTypeName: webhook\nHTTP.Port 8080\nRedis.Addrs=a:1,b:2\n"
         "CORS.Enable=TRUE\nAPI.Timeout=30\n"},
        {"c.props",
         "runmode=release\nflowtypename=webhook\nhttp.port=8080\nredis.addrs=a:1,b:2\n"
         "cors.enable=1\napi.timeout=036\n"},
        {"c.prop",
         "RunMode=release\nFlowTypeName=webhook\nHTTP.Port=8080\nRedis.Addrs=a:1,b:2\n"
         "CORS.Enable=True\nAPI.Timeout=0x1e\n"},
        {"c.ini",
         "RunMode = release\nFlowTypeName = webhook\n[HTTP]\nPort = 8080\n[Redis]\n"
         "Addrs = a:1,b:2\n[CORS]\nEnable = true\n[API]\nTimeout = 30\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each row needs a directory of its own. The files share the base name c, so in a common
        // directory the search would keep finding c.json whatever extension the path names.
        const std::string dir = (root_ / c.file).string() + "-dir/";
        fs::create_directories(dir);
        {
            std::ofstream out(dir + c.file);
            out << c.content;
        }
        auto loaded = Load<AppConfig>({dir + c.file}, env());
        ASSERT_TRUE(loaded) << loaded.error().Text();
        EXPECT_EQ(loaded->RunMode, "release");
        EXPECT_EQ(loaded->FlowTypeName, "webhook");
        EXPECT_EQ(loaded->HTTP.Port, 8080);
        EXPECT_EQ(loaded->Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
        EXPECT_TRUE(loaded->CORS.Enable);
        EXPECT_EQ(loaded->API.Timeout, 30);
        // No row sets these two, so they must stay off and unset whichever parser was used.
        EXPECT_FALSE(loaded->PrintConfig);
        EXPECT_FALSE(loaded->CORS.AllowOrigins.has_value());
    }
}

TEST_F(LoaderTest, LowerCasePrintConfigEnablesPrinting) {
    write("config.json", R"({"printconfig": true, "runmode": "test"})");
    auto loaded = Load<AppConfig>({conf_ + "config.json"}, env());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_TRUE(loaded->PrintConfig);
    std::ostringstream out;
    PrintJSON(*loaded, out);
    // The members come out under the record's own spelling and order, not in the lower case used
    // by the file.
    EXPECT_TRUE(out.str().starts_with("{\n \"RunMode\": \"test\",\n \"PrintConfig\": true,\n"))
        << out.str();

    // PrintJSON checks the flag itself, so callers need no test of their own. With the flag off it
    // writes nothing, not even a line break.
    loaded->PrintConfig = false;
    std::ostringstream quiet;
    PrintJSON(*loaded, quiet);
    EXPECT_EQ(quiet.str(), "");
}

TEST(PrintTest, WritesIndentedJsonWithMaskedPassword) {
    AppConfig cfg;
    cfg.RunMode = "debug";
    cfg.PrintConfig = true;
    // The angle brackets and the ampersand are there to be escaped: they must come out as unicode
    // escapes, not as plain characters.
    cfg.FlowTypeName = "<webhook>&";
    cfg.HTTP.Port = 8080;
    cfg.Redis.Type = "node";
    cfg.Redis.Addrs = std::vector<std::string>{"127.0.0.1:6379"};
    cfg.Redis.Password = "secret";
    cfg.CORS.AllowOrigins = std::vector<std::string>{"*"};
    std::ostringstream out;
    PrintJSON(cfg, out);
    // The whole text is compared, so adding, renaming or moving a printed member changes this
    // expectation too. Each level is indented by one space. An unset list such as HookLevels
    // prints as null, whereas an empty string prints as empty quotes. Webhook.Profiles holds no
    // entries here and is left out altogether.
    EXPECT_EQ(out.str(),
              "{\n"
              " \"RunMode\": \"debug\",\n"
              " \"PrintConfig\": true,\n"
              " \"FlowTypeName\": \"\\u003cwebhook\\u003e\\u0026\",\n"
              " \"HTTP\": {\n"
              "  \"Host\": \"\",\n"
              "  \"Port\": 8080,\n"
              "  \"CertFile\": \"\",\n"
              "  \"KeyFile\": \"\",\n"
              "  \"ShutdownTimeout\": 0,\n"
              "  \"MaxContentLength\": 0,\n"
              "  \"MaxLoggerLength\": 0,\n"
              "  \"ReadHeaderTimeout\": 0,\n"
              "  \"ReadTimeout\": 0,\n"
              "  \"IdleTimeout\": 0,\n"
              "  \"MaxHeaderBytes\": 0,\n"
              "  \"MaxConnections\": 0\n"
              " },\n"
              " \"Log\": {\n"
              "  \"Level\": 0,\n"
              "  \"Format\": \"\",\n"
              "  \"Output\": \"\",\n"
              "  \"OutputFile\": \"\",\n"
              "  \"MaxAge\": 0,\n"
              "  \"RotationTime\": 0,\n"
              "  \"RotationSize\": 0,\n"
              "  \"RotationCount\": 0,\n"
              "  \"EnableHook\": false,\n"
              "  \"HookLevels\": null,\n"
              "  \"Hook\": \"\",\n"
              "  \"HookMaxThread\": 0,\n"
              "  \"HookMaxBuffer\": 0\n"
              " },\n"
              " \"Zeebe\": {\n"
              "  \"GatewayAddress\": \"\",\n"
              "  \"UsePlaintextConnection\": false,\n"
              "  \"MaxJobsActive\": null,\n"
              "  \"Concurrency\": null,\n"
              "  \"CaCertificatePath\": \"\",\n"
              "  \"ClientId\": \"\",\n"
              "  \"ClientSecret\": \"\",\n"
              "  \"AuthorizationServerURL\": \"\",\n"
              "  \"TokenAudience\": \"\",\n"
              "  \"TokenScope\": \"\",\n"
              "  \"WorkerName\": \"\",\n"
              "  \"TenantIds\": null,\n"
              "  \"StreamEnabled\": false,\n"
              "  \"MaxMessageLength\": null,\n"
              "  \"RetryBackOff\": 0,\n"
              "  \"CompleteWithResultOnly\": false,\n"
              "  \"LookupThreads\": null,\n"
              "  \"MaxReceiveMessageSize\": null\n"
              " },\n"
              " \"Redis\": {\n"
              "  \"Type\": \"node\",\n"
              "  \"Addrs\": [\n"
              "   \"127.0.0.1:6379\"\n"
              "  ],\n"
              "  \"Password\": \"******\",\n"
              "  \"PoolSize\": 0\n"
              " },\n"
              " \"API\": {\n"
              "  \"Schema\": \"\",\n"
              "  \"Host\": \"\",\n"
              "  \"Timeout\": 0\n"
              " },\n"
              " \"CORS\": {\n"
              "  \"Enable\": false,\n"
              "  \"AllowOrigins\": [\n"
              "   \"*\"\n"
              "  ],\n"
              "  \"AllowMethods\": null,\n"
              "  \"AllowHeaders\": null,\n"
              "  \"AllowCredentials\": false,\n"
              "  \"MaxAge\": 0\n"
              " },\n"
              " \"Script\": {\n"
              "  \"Timeout\": 0,\n"
              "  \"MaxMemory\": 0,\n"
              "  \"ModuleRoot\": \"\"\n"
              " },\n"
              " \"Webhook\": {\n"
              "  \"MaxAnswerLength\": 0,\n"
              "  \"DenyNetworks\": null,\n"
              "  \"AllowNetworks\": null\n"
              " },\n"
              " \"Management\": {\n"
              "  \"Enable\": false,\n"
              "  \"Host\": \"\",\n"
              "  \"Port\": 0,\n"
              "  \"MaxConnections\": 0,\n"
              "  \"ReadHeaderTimeout\": 0,\n"
              "  \"IdleTimeout\": 0\n"
              " },\n"
              " \"Preview\": {\n"
              "  \"Enable\": false\n"
              " }\n"
              "}\n");
    // Masking may affect only the output. The caller goes on using the record, so its password
    // must be unchanged.
    EXPECT_EQ(cfg.Redis.Password, "secret");

    // An empty password is printed as empty and not masked, which lets the reader see that none is
    // configured.
    cfg.Redis.Password.clear();
    std::ostringstream empty;
    PrintJSON(cfg, empty);
    EXPECT_NE(empty.str().find("  \"Password\": \"\",\n"), std::string::npos);
}

TEST(PrintTest, SharedRecordIsPrintedTheSameWay) {
    // This is the shared record of the config namespace, not the application's own one, so it
    // shows that the printer works for both types.
    Config cfg;
    cfg.PrintConfig = true;
    cfg.Redis.Password = "x";
    cfg.Minio.UseSSl = true;
    std::ostringstream out;
    PrintJSON(cfg, out);
    // A password of one character also gives six stars, so the mask does not reveal the length.
    EXPECT_NE(out.str().find("  \"Password\": \"******\",\n"), std::string::npos);
    EXPECT_NE(out.str().find("  \"UseSSl\": true,\n"), std::string::npos);
    EXPECT_EQ(out.str().back(), '\n');
}

TEST(PrintTest, EncodingFailureIsReportedWithoutLineBreak) {
    std::ostringstream out;
    // The failed result is passed in directly, which reaches the error branch without a record
    // that cannot be encoded.
    WriteIndented(Result<std::string>(Fail("json: unsupported value: NaN")), out);
    EXPECT_EQ(out.str(), "[CONFIG] JSON marshal error: json: unsupported value: NaN");
}

TEST(FatalLineTest, LocalTimeStampThenText) {
    const char* old_tz = std::getenv("TZ");
    // The text is copied because setenv may invalidate what getenv returned. From here on the old
    // pointer is only compared with null.
    const std::string saved = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value, so that the local time used for the stamp is
    // UTC.
    tzset();
    // 2021-03-04 09:05:07 UTC
    const auto when = std::chrono::system_clock::from_time_t(1614848707);
    // Month, day and the parts of the time are padded to two digits, as in 03 and 09, and the line
    // ends with a break.
    EXPECT_EQ(FatalLine("Fatal error config file:  boom", when),
              "2021/03/04 09:05:07 Fatal error config file:  boom\n");
    // An unset TZ and an empty one are different states, so the variable is removed if it was not
    // there before. The second tzset then puts the old zone back for tests that run later in the
    // same process.
    if (old_tz != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(EnvTest, ProcessEnvReadsTheEnvironment) {
    // The name contains a dot, as the dotted override names do. Shells generally cannot assign
    // such a name but setenv can, and ProcessEnv must look it up unchanged.
    setenv("KESTRUNE_CONFIG_TEST.KEY", "v", 1);
    EXPECT_EQ(ProcessEnv("KESTRUNE_CONFIG_TEST.KEY"), std::optional<std::string>("v"));
    unsetenv("KESTRUNE_CONFIG_TEST.KEY");
    // A variable that is not set gives no value at all, which differs from one that is set to
    // empty text.
    EXPECT_FALSE(ProcessEnv("KESTRUNE_CONFIG_TEST.KEY").has_value());
}

// Credential profiles are a map keyed by name: keys keep their case, environment variables
// override members the file holds, and printing masks the secrets but shows the file paths.
TEST_F(LoaderTest, WebhookProfilesDecodeOverrideAndPrintMasked) {
    // One profile name is in upper case and the other in lower case, to show that neither is
    // changed. The hosts of erp are plain text and must become a list with one entry.
    write("config.yaml", R"(PrintConfig: true
Webhook:
  Profiles:
    CRM:
      Hosts: [api.crm.example.com, "*.crm.example.com:8443"]
      Auth: {Type: bearer, Token: from-file}
    erp:
      Hosts: erp.example.com
      Auth: {Type: oauth2, ClientId: kestrune, ClientSecretFile: /run/credentials/erp}
      ClientCertificate: /etc/erp.crt
)");
    // The profile name is part of the variable's path like any other level. The value replaces
    // from-file, the token the file holds.
    auto loaded = Load<AppConfig>({conf_ + "config.yaml"},
                                  env({{"WEBHOOK.PROFILES.CRM.AUTH.TOKEN", "from-env"}}));
    ASSERT_TRUE(loaded) << loaded.error().Text();
    const auto& profiles = loaded->Webhook.Profiles;
    ASSERT_EQ(profiles.size(), 2U);
    // The map is searched by exact spelling, and at throws if the loader had changed the case of a
    // name.
    const auto& crm = profiles.at("CRM");
    EXPECT_EQ(crm.Auth.Token, "from-env");
    EXPECT_EQ(*crm.Hosts,
              (std::vector<std::string>{"api.crm.example.com", "*.crm.example.com:8443"}));
    const auto& erp = profiles.at("erp");
    EXPECT_EQ(*erp.Hosts, std::vector<std::string>{"erp.example.com"});
    EXPECT_EQ(erp.Auth.ClientSecretFile, "/run/credentials/erp");
    EXPECT_EQ(erp.ClientCertificate, "/etc/erp.crt");

    // The file turns PrintConfig on. Without it the output would be empty, and the check that the
    // token does not appear would pass without proving anything.
    std::ostringstream out;
    PrintJSON(*loaded, out);
    EXPECT_EQ(out.str().find("from-env"), std::string::npos) << out.str();
    // Tokens in profiles are masked with three stars, unlike the six used for the Redis password.
    EXPECT_NE(out.str().find("\"Token\": \"***\""), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("/run/credentials/erp"), std::string::npos);

    // Profiles has to be a map of names, so a list in its place must make the load fail instead of
    // being ignored.
    write("bad.yaml", "Webhook: {Profiles: [a, b]}\n");
    EXPECT_FALSE(Load<AppConfig>({conf_ + "bad.yaml"}, env()));
}

}  // namespace
}  // namespace kestrune::config
