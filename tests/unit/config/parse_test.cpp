/*
 * Feeds short texts in each supported format to ParseConfig and checks the JSON tree or the error
 * text that comes back. One helper returns the tree for input that must parse, the other returns
 * the message for input that must not, so the expectations compare plain values. The tests share
 * no state and can run in any order. The main difference between the formats is typing: JSON, YAML
 * and TOML numbers arrive as numbers, while dotenv, properties and ini values such as 8080 are
 * expected as strings.
 */
#include "config/parse.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "util/json.h"

namespace kestrune::config {
namespace {

using util::json::Value;

// A parse error is recorded without ending the test, and a default Value comes back instead of the
// tree. Lookups after that may fail too, so the first message, with the format and the error text,
// is the one to read.
Value parsed(std::string_view format, std::string_view text) {
    auto tree = ParseConfig(format, text);
    EXPECT_TRUE(tree.has_value()) << format << ": " << (tree ? "" : tree.error().Text());
    return tree ? *tree : Value();
}

// An unexpected success becomes the marker "<no error>", which then shows up as a plain mismatch.
// Reading the error of a result that holds a tree is avoided this way.
std::string failure(std::string_view format, std::string_view text) {
    auto tree = ParseConfig(format, text);
    return tree ? std::string("<no error>") : tree.error().Text();
}

TEST(ParseTest, KnownFormatsAreExact) {
    for (const char* format :
         {"json", "yaml", "yml", "toml", "dotenv", "env", "properties", "props", "prop", "ini"}) {
        EXPECT_TRUE(IsSupportedFormat(format)) << format;
    }
    // Names are matched exactly, case included: "yaml" is known, "YAML" is not, and neither is the
    // empty name.
    for (const char* format : {"hcl", "YAML", "Json", "", "txt", "conf"}) {
        EXPECT_FALSE(IsSupportedFormat(format)) << format;
    }
    // ParseConfig refuses the name itself, before the text matters: "a: 1" would be valid YAML.
    // The message quotes the name as it was passed.
    EXPECT_EQ(failure("YAML", "a: 1"), "Unsupported Config Type \"YAML\"");
}

TEST(ParseTest, Json) {
    const auto tree = parsed("json", R"({"RunMode":"debug","HTTP":{"Port":8080},"L":["a"]})");
    EXPECT_EQ(tree["RunMode"], "debug");
    EXPECT_EQ(tree["HTTP"]["Port"], 8080);
    EXPECT_EQ(tree["L"], Value::array({"a"}));
    // A null document counts as an empty configuration and gives an empty object. Other non-object
    // roots, such as the array below, are errors.
    EXPECT_EQ(parsed("json", "null"), Value::object());
    EXPECT_EQ(failure("json", "[1]"),
              "json: cannot unmarshal array into Go value of type map[string]interface {}");
    // The text is {"a" 1}. After the key a colon is due, so the message names the character found
    // in its place.
    EXPECT_EQ(failure("json", "{\"a\" 1}"), "invalid character '1' after object key");
}

TEST(ParseTest, YamlPlainScalarsFollowTheCoreSchema) {
    const auto tree = parsed("yaml",
                             "RunMode: debug\n"
                             "Port: 8080\n"
                             "Neg: -12\n"
                             "Hex: 0x1F\n"
                             "Oct: 0o17\n"
                             "Lead: 0755\n"
                             "Big: 18446744073709551615\n"
                             "Ratio: 1.5\n"
                             "Exp: 1e3\n"
                             "Inf: -.inf\n"
                             "On: true\n"
                             "Off: FALSE\n"
                             "Yes: yes\n"
                             "Nothing: ~\n"
                             "Empty:\n"
                             "Quoted: \"8080\"\n"
                             "Single: 'true'\n"
                             "Tagged: !!str 12\n"
                             "Version: 1.2.3\n"
                             "List: [a, 1, \"b\"]\n"
                             "Nested:\n"
                             "  Deep:\n"
                             "    Key: v\n");
    EXPECT_EQ(tree["RunMode"], "debug");
    EXPECT_TRUE(tree["Port"].is_number_integer());
    EXPECT_EQ(tree["Port"], 8080);
    EXPECT_EQ(tree["Neg"], -12);
    // Prefixed integers are converted by their base: 0x1F is 1*16 + 15 = 31, and 0o17 is 1*8 + 7 =
    // 15.
    EXPECT_EQ(tree["Hex"], 31);
    EXPECT_EQ(tree["Oct"], 15);
    // A bare leading zero does not mean octal. 0755 is read as decimal 755, where an octal reading
    // would give 493.
    EXPECT_EQ(tree["Lead"], 755);
    // This is 2^64 - 1, too large for a signed 64-bit integer. It has to stay an unsigned integer,
    // since a double could not hold it exactly.
    EXPECT_TRUE(tree["Big"].is_number_unsigned());
    EXPECT_EQ(tree["Ratio"], 1.5);
    EXPECT_EQ(tree["Exp"], 1000.0);
    EXPECT_TRUE(std::isinf(tree["Inf"].get<double>()));
    EXPECT_EQ(tree["On"], true);
    EXPECT_EQ(tree["Off"], false);
    // Only spellings of true and false become booleans, as with FALSE above. The word yes stays
    // text.
    EXPECT_EQ(tree["Yes"], "yes");
    EXPECT_TRUE(tree["Nothing"].is_null());
    EXPECT_TRUE(tree["Empty"].is_null());
    // Quotes of either kind, or the !!str tag, switch off the typing of plain scalars, so 8080,
    // true and 12 stay strings here.
    EXPECT_EQ(tree["Quoted"], "8080");
    EXPECT_EQ(tree["Single"], "true");
    EXPECT_EQ(tree["Tagged"], "12");
    // Two dots do not make a number, so the value falls back to text.
    EXPECT_EQ(tree["Version"], "1.2.3");
    EXPECT_EQ(tree["List"], Value::array({"a", 1, "b"}));
    EXPECT_EQ(tree["Nested"]["Deep"]["Key"], "v");
}

TEST(ParseTest, YamlAcceptsJsonAndEmptyFiles) {
    const auto tree = parsed("yaml", R"({"RunMode": "debug", "HTTP": {"Port": 80}, "A": [1, 2]})");
    EXPECT_EQ(tree["RunMode"], "debug");
    EXPECT_EQ(tree["HTTP"]["Port"], 80);
    EXPECT_EQ(tree["A"], Value::array({1, 2}));
    // A text without any content gives an empty object and not null, the same result as the null
    // document in JSON.
    EXPECT_EQ(parsed("yml", ""), Value::object());
    EXPECT_EQ(parsed("yml", "# only a comment\n"), Value::object());
}

TEST(ParseTest, YamlFailures) {
    EXPECT_EQ(
        failure("yaml", "- a\n- b\n"),
        "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map[string]interface {}");
    EXPECT_EQ(failure("yaml", "a: [1, 2\n").substr(0, 12), "yaml: line 2");
}

TEST(ParseTest, Toml) {
    const auto tree = parsed("toml",
                             "RunMode = \"debug\"\n"
                             "PrintConfig = true\n"
                             "[HTTP]\n"
                             "Port = 8080\n"
                             "Ratio = 0.5\n"
                             "[Redis]\n"
                             "Addrs = [\"a:1\", \"b:2\"]\n"
                             "[Log.Inner]\n"
                             "When = 1979-05-27\n");
    EXPECT_EQ(tree["RunMode"], "debug");
    EXPECT_EQ(tree["PrintConfig"], true);
    EXPECT_EQ(tree["HTTP"]["Port"], 8080);
    EXPECT_EQ(tree["HTTP"]["Ratio"], 0.5);
    EXPECT_EQ(tree["Redis"]["Addrs"], Value::array({"a:1", "b:2"}));
    // The dotted header [Log.Inner] opens one object inside another. JSON has no date type, so the
    // unquoted TOML date arrives as its text.
    EXPECT_EQ(tree["Log"]["Inner"]["When"], "1979-05-27");
    EXPECT_EQ(failure("toml", "a = \n").substr(0, 12), "toml: line 1");
}

TEST(ParseTest, Dotenv) {
    const auto tree = parsed("env",
                             "# comment\n"
                             "RUNMODE=release\r\n"
                             "export FLOWTYPENAME = webhook # trailing\n"
                             "HTTP.PORT=8080\n"
                             "HTTP.HOST=\"0.0.0.0\"\n"
                             "REDIS.PASSWORD='p#ss'\n"
                             "QUOTED=\"a\\\"b\\nc\"\n"
                             "HASH=a#b\n"
                             "EMPTY=\n"
                             "\n");
    // This line ends in \r\n, and the carriage return must not become part of the value.
    EXPECT_EQ(tree["RUNMODE"], "release");
    // The export prefix, the blanks around the equals sign and the trailing comment are all
    // dropped.
    EXPECT_EQ(tree["FLOWTYPENAME"], "webhook");
    // A dot in a key opens a nested object, so HTTP.PORT and HTTP.HOST end up in the same HTTP
    // object.
    EXPECT_EQ(tree["HTTP"]["PORT"], "8080");
    EXPECT_EQ(tree["HTTP"]["HOST"], "0.0.0.0");
    EXPECT_EQ(tree["REDIS"]["PASSWORD"], "p#ss");
    // Once C++ has read the literal, the file holds "a\"b\nc" with real backslashes. Inside double
    // quotes the parser turns these into a quote and a line feed.
    EXPECT_EQ(tree["QUOTED"], "a\"b\nc");
    // A # starts a comment after a blank, as in "webhook # trailing", but not in the middle of a
    // word. In the quoted p#ss above it is kept as well.
    EXPECT_EQ(tree["HASH"], "a#b");
    EXPECT_EQ(tree["EMPTY"], "");
    EXPECT_EQ(failure("dotenv", "A=1\nnot a pair\n"), "dotenv: line 2: expected key=value");
    EXPECT_EQ(failure("dotenv", "A=\"open\n"), "dotenv: line 1: unterminated quoted value");
}

TEST(ParseTest, Properties) {
    const auto tree = parsed("properties",
                             "# comment\n"
                             "! also a comment\n"
                             "RunMode=debug\n"
                             "http.port: 8080\n"
                             "http.host 0.0.0.0\n"
                             "log.outputFile = /var/log/a\\\n"
                             "    b.log\n"
                             "name\\ with\\ space = x\n"
                             "unicode=\\u914d\\u7f6e\n"
                             "redis.addrs=a:1,b:2\n");
    EXPECT_EQ(tree["RunMode"], "debug");
    EXPECT_EQ(tree["http"]["port"], "8080");
    // The key ends at an equals sign, a colon or, as here, a plain blank.
    EXPECT_EQ(tree["http"]["host"], "0.0.0.0");
    // A backslash at the end of a line joins the next one to it without its leading blanks:
    // "/var/log/a" and "b.log" become one path.
    EXPECT_EQ(tree["log"]["outputFile"], "/var/log/ab.log");
    // Escaped blanks belong to the key. Without the backslashes, the first blank would end it
    // after "name".
    EXPECT_EQ(tree["name with space"], "x");
    EXPECT_EQ(tree["unicode"], "配置");
    // Only the first separator splits the line, so the colons stay in the value. The commas make
    // no list either.
    EXPECT_EQ(tree["redis"]["addrs"], "a:1,b:2");
}

TEST(ParseTest, Ini) {
    const auto tree = parsed("ini",
                             "; comment\n"
                             "RunMode = debug\n"
                             "[HTTP]\n"
                             "Port = 8080 ; inline comment\n"
                             "Host: \"0.0.0.0\"\n"
                             "[Redis]\n"
                             "Addrs = a:1,b:2\n"
                             "Password = p;ss\n"
                             "[Log.Hook]\n"
                             "Level = 3\n"
                             "[HTTP]\n"
                             "KeyFile = k.pem\n");
    EXPECT_EQ(tree["RunMode"], "debug");
    // The semicolon after a blank starts a comment, while the one inside p;ss belongs to the
    // password.
    EXPECT_EQ(tree["HTTP"]["Port"], "8080");
    EXPECT_EQ(tree["HTTP"]["Host"], "0.0.0.0");
    // [HTTP] appears twice in the text. The second section adds to the first instead of replacing
    // it, so Port, Host and KeyFile are all present.
    EXPECT_EQ(tree["HTTP"]["KeyFile"], "k.pem");
    EXPECT_EQ(tree["Redis"]["Addrs"], "a:1,b:2");
    EXPECT_EQ(tree["Redis"]["Password"], "p;ss");
    EXPECT_EQ(tree["Log"]["Hook"]["Level"], "3");
    EXPECT_EQ(failure("ini", "[HTTP\n"), "ini: line 1: unclosed section header");
    EXPECT_EQ(failure("ini", "[A]\nflag\n"), "ini: line 2: expected key=value");
}

}  // namespace
}  // namespace kestrune::config
