// The service shell through the built binary: command line, configuration, start line, signals.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/redis_server.h"

namespace kestrune::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Relative paths such as ./conf/config.yaml are resolved by the started process against cwd, so
// tests with configuration files pass their TempDir here. The arguments are taken by value and
// moved on into the process options.
Process startKestrune(std::vector<std::string> args,
                      std::map<std::string, std::string> env = {},
                      std::filesystem::path cwd = {}) {
    return Process(KESTRUNE_BINARY, {std::move(args), std::move(env), std::move(cwd)});
}

// A plain bool for the predicates that wait for output, where a matcher's failure text would be of
// no use.
bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The file logger starts a new file every minute and the link follows only the newest one, so
// the whole log is every "<link>.<period>" file in name (= time) order.
std::string ReadRotatedLog(const std::filesystem::path& link) {
    std::vector<std::filesystem::path> files;
    // The dot at the end keeps the link itself out: for kestrune.log the prefix is
    // "kestrune.log.", which the link's own name does not start with. Otherwise the newest file
    // would be read twice.
    const std::string prefix = link.filename().string() + ".";
    std::error_code missing;  // no directory yet: nothing logged yet
    // With an error_code the iterator does not throw when the directory cannot be opened but
    // equals the end, so the function returns an empty string and a polling caller just tries
    // again.
    for (const auto& entry : std::filesystem::directory_iterator(link.parent_path(), missing)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind(prefix, 0) == 0) {
            files.push_back(entry.path());
        }
    }
    // A directory is listed in no particular order. Without the sort, the pieces could be joined
    // out of time order and the check that one message precedes another would be worthless.
    std::sort(files.begin(), files.end());
    std::string log;
    for (const auto& file : files) {
        log += ReadFile(file);
    }
    return log;
}

TEST(CommandLine, VersionAndHelpExitZeroWithoutConfiguration) {
    {
        auto p = startKestrune({"--version"});
        // Wait gives an optional, and an empty one is not equal to 0, so a process that does not
        // end in time fails here as well.
        EXPECT_EQ(p.Wait(), 0);
        EXPECT_EQ(p.Stdout(), "kestrune version v3.0.5\n");
    }
    {
        auto p = startKestrune({"-v"});
        EXPECT_EQ(p.Wait(), 0);
        EXPECT_EQ(p.Stdout(), "kestrune version v3.0.5\n");
    }
    // The two bare words must work like the options. Standard error has to stay empty, so the
    // missing --conf is not reported when help is asked for.
    for (const char* help : {"--help", "-h", "help", "h"}) {
        SCOPED_TRACE(help);
        auto p = startKestrune({help});
        EXPECT_EQ(p.Wait(), 0);
        EXPECT_THAT(p.Stdout(), HasSubstr("kestrune - Zomvel流程webhook服务"));
        EXPECT_THAT(p.Stdout(), HasSubstr("v3.0.5"));
        EXPECT_THAT(p.Stdout(), HasSubstr("-c,--conf"));
        EXPECT_THAT(p.Stdout(), HasSubstr("配置文件(.json,.yaml,.toml)"));
        EXPECT_EQ(p.Stderr(), "");
    }
}

// The usage text goes to standard output and the error to standard error, so each stream is
// checked by itself.
TEST(CommandLine, MissingConfIsLoggedAndFails) {
    auto p = startKestrune({});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Stdout(), HasSubstr("-c,--conf"));
    // The delimiter re is needed because the pattern contains )" itself. \\" in the pattern
    // matches a backslash and a quote, since the logger escapes the quotes inside msg. regex_match
    // covers the whole stream, so this must be its one and only line.
    const std::regex line(
        R"re(^time="[0-9T:+-]+(Z|[+-]\d\d:\d\d)" level=error msg="Required flag \\"conf\\" not set" )re"
        R"re(tag=__main__ version=v3\.0\.5\n$)re");
    EXPECT_TRUE(std::regex_match(p.Stderr(), line)) << p.Stderr();
}

// A path for -c is given so that the unknown option, not a missing flag, is what stops the start.
TEST(CommandLine, UnknownOptionIsLoggedAndFails) {
    auto p = startKestrune({"--bogus", "-c", "./x.yaml"});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Stdout(), HasSubstr("-c,--conf"));
    EXPECT_THAT(p.Stderr(), HasSubstr("level=error"));
    EXPECT_THAT(p.Stderr(), HasSubstr("bogus"));
}

TEST(Configuration, FatalLoadErrorsExitOne) {
    TempDir dir;
    // Three files for three kinds of error: JSON that breaks off, valid JSON with text where a
    // number belongs, and a file without an extension to tell its format.
    dir.Write("conf/bad.json", "{\"RunMode\": ");
    dir.Write("conf/typed.json", "{\"HTTP\": {\"Port\": \"eighty\"}}");
    dir.Write("conf/plain", "RunMode: debug\n");
    // The errors checked here start with a plain date and time and not with time=, unlike the
    // logger's lines in the tests above.
    const std::string prefix = R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    struct Case {
        std::string conf;
        std::string pattern;
    };
    // A bare name gives an empty search list, shown as []; a path with a directory lists that
    // directory. No bad.YAML is written, yet the expected error is about the type: the extension
    // is compared with case and refused before a missing file is reported.
    const Case cases[] = {
        {"config.yaml", R"(Fatal error config file:  Config File "config" Not Found in "\[\]")"},
        {"./conf/missing.yaml",
         R"(Fatal error config file:  Config File "missing" Not Found in "\[\./conf/\]")"},
        {"./conf/bad.json", R"(Fatal error config file:  .+)"},
        {"./conf/bad.YAML", R"(Fatal error config file:  Unsupported Config Type "YAML")"},
        {"./conf/typed.json", R"(unable to decode into struct:  [\s\S]*HTTP\.Port[\s\S]*)"},
        {"./conf/plain", R"(Fatal error config file:  .+)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        auto p = startKestrune({"-c", c.conf}, {}, dir.Path());
        EXPECT_EQ(p.Wait(), 1);
        // The decoding error may span several lines, which is why its pattern uses [\s\S] where a
        // dot would stop at a line break.
        EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex(prefix + c.pattern + "\n$")))
            << p.Stderr();
    }
}

// The file found first in the search order is read, and parsed in the format of the given path.
TEST(Configuration, JsonIsFoundBeforeYamlAndEnvironmentOverrides) {
    TempDir dir;
    // The key printconfig in lower case must still switch on the printing, so keys in the file
    // match whatever their case. The value of RunMode differs in the two files to tell which one
    // was read.
    dir.Write("conf/config.json", R"({"RunMode": "debug", "printconfig": true,
                                      "Redis": {"Addrs": ["one:1"], "Password": ""}})");
    dir.Write("conf/config.yaml", "RunMode: yaml\nPrintConfig: true\n");

    // The YAML path is given, but config.json is what the search finds first. REDIS.ADDRS is split
    // at the comma into two addresses. FLOWTYPENAME has no counterpart in the file, and a plain
    // name overrides only keys the file has, so it is ignored.
    auto p = startKestrune(
        {"-c", "./conf/config.yaml"},
        {{"RUNMODE", "release"}, {"REDIS.ADDRS", "a:1,b:2"}, {"FLOWTYPENAME", "not-in-file"}},
        dir.Path());
    // Redis at a:1 cannot answer: the start fails after the configuration was printed.
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Stdout(), HasSubstr("\"RunMode\": \"release\""));
    EXPECT_THAT(p.Stdout(), HasSubstr(" \"Addrs\": [\n   \"a:1\",\n   \"b:2\"\n  ],"));
    // An empty value is the proof that the variable was ignored; had it been applied, not-in-file
    // would be printed.
    EXPECT_THAT(p.Stdout(), HasSubstr("\"FlowTypeName\": \"\""));
    EXPECT_THAT(p.Stderr(), HasSubstr("运行模式：release"));
}

// A shell can set any key through its KESTRUNE_ name, also one the file lacks; the dotted name
// wins. Reading another file than the one named is worth a warning.
TEST(Configuration, ShellNamesOverrideAndAnotherFileReadIsWarned) {
    TempDir dir;
    dir.Write("conf/config.json", R"({"RunMode": "debug", "printconfig": true,
                                      "Redis": {"Addrs": ["one:1"]}})");
    dir.Write("conf/config.yaml", "RunMode: yaml\nPrintConfig: true\n");

    // The file has neither HTTP.Port nor FlowTypeName, so both show that a KESTRUNE_ name needs no
    // key in the file. RunMode is set under both names to show which one wins.
    auto p = startKestrune({"-c", "./conf/config.yaml"},
                           {{"KESTRUNE_HTTP_PORT", "18090"},
                            {"KESTRUNE_FLOWTYPENAME", "from-shell"},
                            {"KESTRUNE_RUNMODE", "shell"},
                            {"RUNMODE", "dotted"}},
                           dir.Path());
    EXPECT_EQ(p.Wait(), 1);  // Redis at one:1 cannot answer
    // No quotes round 18090: the text from the environment has been converted to the field's
    // number type.
    EXPECT_THAT(p.Stdout(), HasSubstr("\"Port\": 18090"));
    EXPECT_THAT(p.Stdout(), HasSubstr("\"FlowTypeName\": \"from-shell\""));
    EXPECT_THAT(p.Stdout(), HasSubstr("\"RunMode\": \"dotted\""));
    EXPECT_THAT(p.Stderr(), HasSubstr("configuration read from conf/config.json, not from "
                                      "./conf/config.yaml"));

    // The named file read: no warning.
    auto named = startKestrune({"-c", "./conf/config.json"}, {}, dir.Path());
    EXPECT_EQ(named.Wait(), 1);
    EXPECT_THAT(named.Stderr(), Not(HasSubstr("configuration read from")));
}

TEST(Configuration, PrintConfigShowsTheWholeRecordMasked) {
    TempDir dir;
    dir.Write("config.toml", R"(RunMode = "debug"
PrintConfig = true
[Redis]
Addrs = ["a<b&c"]
Password = "secret"
[Log]
Level = 4
[Zeebe]
ClientSecret = "zeebe-secret"
)");
    auto p = startKestrune({"-c", "./config.toml"}, {}, dir.Path());
    EXPECT_EQ(p.Wait(), 1);  // no Redis at "a<b&c"
    // The output is compared as a whole, so a field that is added, renamed or moved in the
    // configuration has to be changed here too. Unset lists print as null; unset numbers print as
    // 0 or as null, depending on the field.
    EXPECT_EQ(p.Stdout(), R"({
 "RunMode": "debug",
 "PrintConfig": true,
 "FlowTypeName": "",
 "HTTP": {
  "Host": "",
  "Port": 0,
  "CertFile": "",
  "KeyFile": "",
  "ShutdownTimeout": 0,
  "MaxContentLength": 0,
  "MaxLoggerLength": 0,
  "ReadHeaderTimeout": 0,
  "ReadTimeout": 0,
  "IdleTimeout": 0,
  "MaxHeaderBytes": 0,
  "MaxConnections": 0
 },
 "Log": {
  "Level": 4,
  "Format": "",
  "Output": "",
  "OutputFile": "",
  "MaxAge": 0,
  "RotationTime": 0,
  "RotationSize": 0,
  "RotationCount": 0,
  "EnableHook": false,
  "HookLevels": null,
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Zeebe": {
  "GatewayAddress": "",
  "UsePlaintextConnection": false,
  "MaxJobsActive": null,
  "Concurrency": null,
  "CaCertificatePath": "",
  "ClientId": "",
  "ClientSecret": "******",
  "AuthorizationServerURL": "",
  "TokenAudience": "",
  "TokenScope": "",
  "WorkerName": "",
  "TenantIds": null,
  "StreamEnabled": false,
  "MaxMessageLength": null,
  "RetryBackOff": 0,
  "CompleteWithResultOnly": false,
  "LookupThreads": null,
  "MaxReceiveMessageSize": null
 },
 "Redis": {
  "Type": "",
  "Addrs": [
   "a\u003cb\u0026c"
  ],
  "Password": "******",
  "PoolSize": 0
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 0
 },
 "CORS": {
  "Enable": false,
  "AllowOrigins": null,
  "AllowMethods": null,
  "AllowHeaders": null,
  "AllowCredentials": false,
  "MaxAge": 0
 },
 "Script": {
  "Timeout": 0,
  "MaxMemory": 0,
  "ModuleRoot": ""
 },
 "Webhook": {
  "MaxAnswerLength": 0,
  "DenyNetworks": null,
  "AllowNetworks": null
 },
 "Management": {
  "Enable": false,
  "Host": "",
  "Port": 0,
  "MaxConnections": 0,
  "ReadHeaderTimeout": 0,
  "IdleTimeout": 0
 },
 "Preview": {
  "Enable": false
 }
}
)");
    // Case matters here: the field name ClientSecret has a capital S and does not match, while
    // either of the two values would.
    EXPECT_THAT(p.Stdout(), Not(HasSubstr("secret")));
}

// The start line is written before the logger is configured: always text on standard error.
TEST(Lifecycle, StartLineThenConfiguredLogOutputAndSignals) {
    RedisServer redis;
    ASSERT_TRUE(redis.Ready());
    TempDir dir;
    // The first part is an ordinary string so that the address of the running Redis can be
    // inserted; the rest is fixed text in a raw string.
    dir.Write("config.yaml", "Redis: {Addrs: [\"" + redis.Addr() + "\"]}\n" + R"(RunMode: release
HTTP: {Host: 127.0.0.1}
Log:
  Level: 4
  Format: json
  Output: file
  OutputFile: logs/kestrune.log
)");
    auto p = startKestrune({"-c", "./config.yaml"}, {}, dir.Path());
    ASSERT_TRUE(p.WaitForStderr([](const std::string& s) { return contains(s, "服务启动"); }));
    // Built at run time because the line ends with the process id. The match covers the whole
    // stream, so a second line on standard error would fail it.
    const std::regex start_line(
        R"(^time="[^"]+" level=info msg="服务启动，运行模式：release，版本号：v3\.0\.5，进程号：)" +
        std::to_string(p.Pid()) + R"(" tag=__main__ version=v3\.0\.5\n$)");
    EXPECT_TRUE(std::regex_match(p.Stderr(), start_line)) << p.Stderr();

    const auto log_file = dir.Path() / "logs" / "kestrune.log";
    // The configured logger is in place once Init has returned; SIGHUP is logged and ignored.
    ASSERT_TRUE(Eventually([&] {
        // Sent anew on every poll, so the log may hold several hangup lines. The checks below
        // search for text and depend on no count.
        p.Signal(SIGHUP);
        return contains(ReadRotatedLog(log_file), "接收到信号[hangup]");
    }));
    // An empty result means that the process is still running after 200 milliseconds. By default
    // SIGHUP ends a process, so this shows that it is caught.
    EXPECT_FALSE(p.Wait(std::chrono::milliseconds(200)).has_value());

    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    // Read again after the exit, since the lines about SIGTERM and the end were written after the
    // last poll.
    const std::string log = ReadRotatedLog(log_file);
    EXPECT_THAT(
        log, HasSubstr(R"({"level":"info","msg":"接收到信号[hangup]","tag":"__main__","time":")"));
    EXPECT_THAT(log, HasSubstr(R"("msg":"接收到信号[terminated]")"));
    EXPECT_THAT(log, HasSubstr(R"("msg":"服务退出")"));
    // The signal must be logged before the end of the service. find gives the first place of each
    // text, and both were checked for just above.
    EXPECT_LT(log.find("terminated"), log.find("服务退出"));
    // Nothing but the start line reached standard error.
    EXPECT_TRUE(std::regex_match(p.Stderr(), start_line)) << p.Stderr();
}

TEST(Lifecycle, EachTerminatingSignalExitsZero) {
    RedisServer redis;
    ASSERT_TRUE(redis.Ready());
    TempDir dir;
    // Standard output is used as the log here, so its lines can be read from the process directly,
    // without rotated files. No format is set, and the checks below expect text lines.
    dir.Write("config.json", R"({"Log": {"Level": 4, "Output": "stdout"},
                                 "HTTP": {"Host": "127.0.0.1"},
                                 "Redis": {"Addrs": [")" +
                                 redis.Addr() + R"("]}})");
    // Pairs each signal with the name the service logs for it, which is a word such as quit and
    // not SIGQUIT.
    const std::pair<int, const char*> cases[] = {
        {SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGQUIT, "quit"}};
    for (const auto& [sig, name] : cases) {
        SCOPED_TRACE(name);
        // A new process for each signal, as each one ends it. The long option --conf is used here,
        // where other tests use -c.
        auto p = startKestrune({"--conf", "./config.json"}, {}, dir.Path());
        ASSERT_TRUE(p.WaitForStderr([](const std::string& s) { return contains(s, "服务启动"); }));
        // Sent right after the start line: a signal during start-up waits for Init.
        p.Signal(sig);
        EXPECT_EQ(p.Wait(), 0);
        EXPECT_THAT(p.Stdout(), HasSubstr(std::string("msg=\"接收到信号[") + name + "]\""));
        EXPECT_THAT(p.Stdout(), HasSubstr("msg=\"服务退出\""));
    }
}

TEST(Lifecycle, LoggerSetUpFailureIsLoggedAndFails) {
    TempDir dir;
    // MaxAge and RotationCount exclude each other, and setting both is what makes the logger
    // refuse. No Redis is configured or started, because the start fails before one is needed.
    dir.Write("config.yaml", R"(Log:
  Level: 4
  Output: file
  OutputFile: logs/k.log
  MaxAge: 10
  RotationCount: 3
)");
    auto p = startKestrune({"-c", "./config.yaml"}, {}, dir.Path());
    EXPECT_EQ(p.Wait(), 1);
    // The configured output is a file, but the logger for it never came into being, so the error
    // appears as text on standard error.
    EXPECT_THAT(
        p.Stderr(),
        HasSubstr(R"(level=error msg="options MaxAge and RotationCount cannot be both set" )"
                  R"(tag=__main__ version=v3.0.5)"));
}

// Redis does not answer: the error is logged, the Zeebe client closed again, and neither the job
// worker nor the HTTP server starts.
TEST(Lifecycle, UnreachableRedisEndsTheStart) {
    TempDir dir;
    // Nothing is expected to listen on a free port, so the connection is refused at once and the
    // test does not wait for a timeout.
    const int port = FreeLoopbackPort();
    dir.Write("config.yaml",
              "Log: {Level: 4, Output: stdout}\nHTTP: {Host: 127.0.0.1}\n"
              "Redis: {Addrs: [\"127.0.0.1:" +
                  std::to_string(port) + "\"]}\n");
    auto p = startKestrune({"-c", "./config.yaml"}, {}, dir.Path());
    EXPECT_EQ(p.Wait(), 1);
    // The error is on standard output, unlike the logger's own failure above, because the
    // configured logger is already in place when Redis is tried.
    EXPECT_THAT(p.Stdout(), HasSubstr("level=error msg=\"Redis客户端Ping错误: dial tcp 127.0.0.1:" +
                                      std::to_string(port) + ": connect: connection refused"));
    // Checked after the process has ended, so the message can no longer turn up later.
    EXPECT_THAT(p.Stdout(), Not(HasSubstr("HTTP server is running")));
}

}  // namespace
}  // namespace kestrune::testing
