/*
 * Turns the text of a configuration file into one tree of values whose root is an object, with the
 * format name choosing the reader. JSON goes through util::json::Parse, while YAML and TOML are
 * parsed by their libraries and their nodes then copied into the tree. The dotenv, properties and
 * ini readers work line by line, store every value as a string and share splitLines, setDotted and
 * lineError, so dotted keys nest alike in all three. Syntax errors come back as error text through
 * Fail, and no state is kept between calls.
 */
#include "config/parse.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "config/decode.h"
#include "util/plain_text.h"
#include "util/text.h"

namespace kestrune::config {

namespace {

using util::json::Value;

constexpr std::string_view kMsgUnsupported = "Unsupported Config Type {}";
// These texts are passed to fmt::runtime, so the doubled braces print as single ones and the
// message ends in "interface {}". The number of placeholders has to match the arguments at the
// call, because fmt checks a runtime format only when it runs.
constexpr std::string_view kMsgJsonTopLevel =
    "json: cannot unmarshal {} into Go value of type map[string]interface {{}}";
constexpr std::string_view kMsgYamlTopLevel =
    "yaml: unmarshal errors:\n  line {}: cannot unmarshal !!{} into map[string]interface {{}}";
constexpr std::string_view kMsgYamlSyntax = "yaml: line {}: {}";
constexpr std::string_view kMsgTomlSyntax = "toml: line {} column {}: {}";
constexpr std::string_view kMsgLineSyntax = "{}: line {}: {}";
constexpr std::string_view kMsgUnterminated = "unterminated quoted value";
constexpr std::string_view kMsgNoSeparator = "expected key=value";
constexpr std::string_view kMsgEmptyKey = "empty key";
constexpr std::string_view kMsgBadSection = "unclosed section header";

// Newline and carriage return are left out: splitLines has already cut at the first, and trimLine
// removes the second.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

std::string_view trimLine(std::string_view s) {
    return util::Trim(s, " \t\f\v\r");
}

// The views point into text, so text must outlive them. Because the loop also runs when start
// equals the size, "a\nb\n" gives "a", "b" and "", and an empty text gives one empty line; index n
// is therefore line n + 1 in error messages.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        // Drops the carriage return of a CRLF ending, so that it does not become part of a
        // properties value, which is not trimmed at its end.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Puts value at a dotted key path, making nested objects on the way ("http.port" -> {http:{port}}).
void setDotted(Value& root, std::string_view key, Value value) {
    // The pointer walks down the tree one key level per turn, while key shrinks to the part still
    // to be placed.
    Value* node = &root;
    while (true) {
        const size_t dot = key.find('.');
        // The last level is assigned outright, so a repeated key keeps the later value, and a
        // plain value put where an object stood replaces that whole object.
        if (dot == std::string_view::npos) {
            (*node)[std::string(key)] = std::move(value);
            return;
        }
        Value& child = (*node)[std::string(key.substr(0, dot))];
        // A missing child or one holding a plain value becomes an empty object: after "a=1", the
        // line "a.b=2" leaves {a:{b:2}} and the 1 is gone.
        if (!child.is_object()) {
            child = Value::object();
        }
        node = &child;
        key.remove_prefix(dot + 1);
    }
}

// The object at a dotted key path, made when missing; a repeated section adds to the first.
void ensureObject(Value& root, std::string_view key) {
    Value* node = &root;
    while (true) {
        const size_t dot = key.find('.');
        // With no dot left, substr(0, npos) takes the whole remaining key, so the last level is
        // made an object too, unlike in setDotted, where it receives the value.
        Value& child = (*node)[std::string(key.substr(0, dot))];
        if (!child.is_object()) {
            child = Value::object();
        }
        if (dot == std::string_view::npos) {
            return;
        }
        node = &child;
        key.remove_prefix(dot + 1);
    }
}

// Names the kind for the top-level error. parseJson has dealt with null and objects before calling
// it, which is why whatever is left at the end can be called a number.
std::string_view jsonKind(const Value& v) {
    if (v.is_array()) {
        return "array";
    }
    if (v.is_string()) {
        return "string";
    }
    if (v.is_boolean()) {
        return "bool";
    }
    return "number";
}

Result<Value> parseJson(std::string_view text) {
    auto parsed = util::json::Parse(text);
    if (!parsed) {
        return Fail(parsed.error());
    }
    // A document that is just null counts as an empty configuration, not as an error.
    if (parsed->is_null()) {
        return Value::object();
    }
    if (!parsed->is_object()) {
        return Fail(fmt::format(fmt::runtime(kMsgJsonTopLevel), jsonKind(*parsed)));
    }
    return std::move(*parsed);
}

// YAML
// ---------------------------------------------------------------------------------------------

bool allOf(std::string_view s, int (*pred)(int)) {
    // An empty run fails, so a lone "-" or "+" in yamlInt, which has no digits after its sign, is
    // not taken for zero.
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        // The cast matters because the ctype functions are undefined for negative values other
        // than EOF, which a plain char above 127 can be.
        if (pred(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// Takes and returns int so that it fits the same function pointer as isdigit and isxdigit.
int isOctal(int c) {
    return c >= '0' && c <= '7' ? 1 : 0;
}

// Integers of the YAML core schema: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
bool yamlInt(std::string_view s, Value& out) {
    int base = 10;
    bool negative = false;
    std::string_view digits = s;
    // The prefix is removed only if valid digits follow it. "0o17" is read in base 8 as 15, while
    // "0o9" falls to the decimal branch and is refused there.
    if (digits.size() > 2 && digits.substr(0, 2) == "0o" && allOf(digits.substr(2), isOctal)) {
        base = 8;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits.substr(0, 2) == "0x" &&
               allOf(digits.substr(2), isxdigit)) {
        base = 16;
        digits.remove_prefix(2);
    } else {
        // Only decimal numbers may carry a sign: "-0x10" loses its minus here and then fails the
        // digit test at the "x". Leading zeros do not mean octal, so "010" is ten.
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        if (!allOf(digits, isdigit)) {
            return false;
        }
    }
    uint64_t n = 0;
    for (const char c : digits) {
        const int d = std::isdigit(static_cast<unsigned char>(c)) != 0
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        // Tests before multiplying, since unsigned overflow would wrap silently. With n at
        // 1844674407370955161 in base 10, a next digit of 5 just reaches the uint64 maximum and
        // passes, while 6 lowers the limit to 1844674407370955160 and is refused. An oversized hex
        // or octal number is refused by yamlFloat as well and ends up as text.
        if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                    static_cast<uint64_t>(base)) {
            return false;  // too big for an integer: read as a float instead
        }
        n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (negative) {
        // The negative range reaches one further than the positive one, so a magnitude of exactly
        // 2^63 is allowed.
        if (n > uint64_t{1} << 63) {
            return false;
        }
        // Negates in unsigned arithmetic, because the magnitude 2^63 has no positive int64_t form;
        // it comes out as the smallest int64_t.
        out = static_cast<int64_t>(~n + 1);
    } else if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        // Values from 2^63 up to the uint64 maximum stay unsigned, which keeps them exact.
        out = n;
    } else {
        out = static_cast<int64_t>(n);
    }
    return true;
}

// Floats of the YAML core schema, infinities and NaN included.
bool yamlFloat(std::string_view s, Value& out) {
    static constexpr std::array<std::string_view, 3> kInf = {".inf", ".Inf", ".INF"};
    static constexpr std::array<std::string_view, 3> kNan = {".nan", ".NaN", ".NAN"};
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    for (const auto inf : kInf) {
        if (body == inf) {
            out = negative ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
            return true;
        }
    }
    for (const auto nan : kNan) {
        // Compares the whole text and not body, so a signed "-.nan" does not match and goes on to
        // be refused for having no digits.
        if (s == nan) {
            out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
    }
    // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit before the exponent.
    size_t i = 0;
    // Counts digits on both sides of the point together, so "1." and ".5" pass while "." and "-"
    // do not.
    size_t mantissa_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) != 0) {
        ++i;
        ++mantissa_digits;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) != 0) {
            ++i;
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) {
        return false;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) {
            ++i;
        }
        const size_t exp_start = i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) != 0) {
            ++i;
        }
        // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused and stay
        // text.
        if (i == exp_start) {
            return false;
        }
    }
    // The whole text must be used up, which keeps values such as "1.2.3" or "10s" as strings.
    if (i != body.size()) {
        return false;
    }
    // strtod saturates to infinity or zero when out of range, which is what YAML means.
    const std::string copy(s);
    // The copy supplies the terminating null that strtod needs and a string_view does not promise.
    // It is made from s, sign included, so negative needs no handling here.
    out = std::strtod(copy.c_str(), nullptr);
    return true;
}

// Types an unquoted scalar by its spelling, null and booleans first, then numbers, else text. Only
// the listed spellings count, so "yes" and "tRUE" remain strings.
Value yamlPlain(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        return nullptr;
    }
    if (s == "true" || s == "True" || s == "TRUE") {
        return true;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
        return false;
    }
    Value number;
    // The integer reader goes first because yamlFloat would accept "10" as well and make it 10.0.
    // Decimal integers too large for 64 bits fall through to the float reader.
    if (yamlInt(s, number) || yamlFloat(s, number)) {
        return number;
    }
    return s;
}

Value fromYaml(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Scalar: {
            // yaml-cpp tags a quoted scalar "!", so "8080" in quotes remains a string while a bare
            // 8080 becomes an integer.
            const std::string& tag = node.Tag();
            // Quoted scalars and explicit strings stay text; plain ones are typed.
            if (tag == "!" || tag == "tag:yaml.org,2002:str") {
                return node.Scalar();
            }
            return yamlPlain(node.Scalar());
        }
        case YAML::NodeType::Sequence: {
            Value out = Value::array();
            for (const auto& item : node) {
                out.push_back(fromYaml(item));
            }
            return out;
        }
        case YAML::NodeType::Map: {
            Value out = Value::object();
            for (const auto& item : node) {
                const auto& key = item.first;
                // Object names must be strings, so a scalar key uses its text untyped and a
                // sequence or map used as key is written out as YAML. Keys that give the same name
                // overwrite one another, the later winning.
                std::string name = key.IsScalar() ? key.Scalar() : YAML::Dump(key);
                out[name] = fromYaml(item.second);
            }
            return out;
        }
        // Null nodes land here, as does anything that is neither scalar, sequence nor map.
        default:
            return nullptr;
    }
}

Result<Value> parseYaml(std::string_view text) {
    try {
        const YAML::Node root = YAML::Load(std::string(text));
        // An empty or null document is an empty configuration, the same result parseJson gives for
        // null.
        if (root.IsNull() || !root.IsDefined()) {
            return Value::object();
        }
        if (!root.IsMap()) {
            // Null and maps are already handled, so what is left is a sequence or a scalar, and
            // any scalar is reported as "str", even a number.
            const char* kind = root.IsSequence() ? "seq" : "str";
            // yaml-cpp counts lines from zero, hence the + 1 here and in the handler below.
            return Fail(fmt::format(fmt::runtime(kMsgYamlTopLevel), root.Mark().line + 1, kind));
        }
        return fromYaml(root);
    } catch (const YAML::Exception& e) {
        // This handler has to stand before the one for std::exception, its base class, or the
        // position of the error would be lost.
        return Fail(fmt::format(fmt::runtime(kMsgYamlSyntax), e.mark.line + 1, e.msg));
    } catch (const std::exception& e) {
        return Fail(fmt::format(fmt::runtime(kMsgYamlSyntax), 1, e.what()));
    }
}

// TOML
// ---------------------------------------------------------------------------------------------

Value fromToml(const toml::node& node) {
    // Tables and arrays recurse; each as_ call returns null unless the node has that type, so
    // exactly one branch applies to a node.
    if (const auto* table = node.as_table()) {
        Value out = Value::object();
        for (const auto& [key, child] : *table) {
            out[std::string(key.str())] = fromToml(child);
        }
        return out;
    }
    if (const auto* array = node.as_array()) {
        Value out = Value::array();
        for (const auto& child : *array) {
            out.push_back(fromToml(child));
        }
        return out;
    }
    if (const auto* text = node.as_string()) {
        return text->get();
    }
    if (const auto* integer = node.as_integer()) {
        return integer->get();
    }
    if (const auto* floating = node.as_floating_point()) {
        return floating->get();
    }
    if (const auto* boolean = node.as_boolean()) {
        return boolean->get();
    }
    // Dates and times are carried as their TOML text.
    std::ostringstream out;
    if (const auto* date = node.as_date()) {
        out << *date;
    } else if (const auto* time = node.as_time()) {
        out << *time;
    } else if (const auto* date_time = node.as_date_time()) {
        out << *date_time;
    }
    return out.str();
}

Result<Value> parseToml(std::string_view text) {
    try {
        const toml::table table = toml::parse(text);
        return fromToml(table);
    } catch (const toml::parse_error& e) {
        // toml++ positions already start at one, so nothing is added, unlike for YAML.
        return Fail(fmt::format(fmt::runtime(kMsgTomlSyntax), e.source().begin.line,
                                e.source().begin.column, e.description()));
    }
}

// dotenv
// -------------------------------------------------------------------------------------------

Error lineError(std::string_view format, size_t line, std::string_view reason) {
    // Expects a line number that already counts from one; the callers pass n + 1.
    return Error(fmt::format(fmt::runtime(kMsgLineSyntax), format, line, reason));
}

// KEY=value lines; "export " prefixes, # comments, single or double quotes. Dotted keys nest.
Result<Value> parseDotenv(std::string_view text) {
    Value root = Value::object();
    const auto lines = splitLines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string_view line = trimLine(lines[n]);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The prefix counts only with a blank after it, so a key such as "exported" is left whole.
        if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") {
            line = trimLine(line.substr(7));
        }
        const size_t sep = line.find_first_of("=:");
        if (sep == std::string_view::npos) {
            return Fail(lineError("dotenv", n + 1, kMsgNoSeparator));
        }
        const std::string_view key = trimLine(line.substr(0, sep));
        if (key.empty()) {
            return Fail(lineError("dotenv", n + 1, kMsgEmptyKey));
        }
        std::string_view raw = trimLine(line.substr(sep + 1));
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            size_t i = 1;
            bool closed = false;
            for (; i < raw.size(); ++i) {
                const char c = raw[i];
                if (c == quote) {
                    closed = true;
                    break;
                }
                // Escapes work only in double quotes; single-quoted text is literal. Stepping over
                // the escaped character also keeps \" from closing the value, so "a\"b" yields
                // a"b.
                if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
                    const char next = raw[++i];
                    switch (next) {
                        case 'n':
                            value += '\n';
                            break;
                        case 'r':
                            value += '\r';
                            break;
                        case 't':
                            value += '\t';
                            break;
                        default:
                            value += next;
                    }
                    continue;
                }
                value += c;
            }
            // With the closing quote at i, the rest starts at i + 1. When none was found i equals
            // raw.size(), and i + 1 would make substr throw, so the empty tail is taken instead.
            const std::string_view rest = trimLine(raw.substr(closed ? i + 1 : raw.size()));
            // After the closing quote only a comment may follow: "a" # note is accepted, "a"b is
            // refused with the same message as a missing quote. Since lines are split beforehand,
            // a quoted value cannot span two of them.
            if (!closed || (!rest.empty() && rest.front() != '#')) {
                return Fail(lineError("dotenv", n + 1, kMsgUnterminated));
            }
        } else {
            // An unquoted value ends at a comment that follows a blank.
            for (size_t i = 1; i < raw.size(); ++i) {
                if (raw[i] == '#' && isBlank(raw[i - 1])) {
                    raw = trimLine(raw.substr(0, i));
                    break;
                }
            }
            value = std::string(raw);
        }
        setDotted(root, key, std::move(value));
    }
    return root;
}

// properties
// ---------------------------------------------------------------------------------------

void appendUtf8(std::string& out, uint32_t cp) {
    // Three bytes are enough, since the caller passes at most four hex digits. For example, 0xE9
    // becomes C3 A9 and 0x20AC becomes E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Resolves the escapes of a properties key or value: \t \n \r \f \uXXXX, else the char itself.
std::string unescapeProperties(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash with nothing after it is kept as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                uint32_t cp = 0;
                size_t k = 0;
                for (; k < 4 && i + 1 + k < s.size(); ++k) {
                    const int digit = util::HexValue(s[i + 1 + k]);
                    if (digit < 0) {
                        break;
                    }
                    cp = cp * 16 + static_cast<uint32_t>(digit);
                }
                if (k == 4) {
                    appendUtf8(out, cp);
                    // Skips the four digits; the loop's own step then moves past the last of them.
                    i += 4;
                } else {
                    out += 'u';
                }
                break;
            }
            default:
                out += c;
        }
    }
    return out;
}

bool endsInContinuation(std::string_view line) {
    size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') {
        ++backslashes;
    }
    // Backslashes pair up as escapes of themselves, so only an odd number at the end continues the
    // line: one or three do, two stand for a literal backslash.
    return backslashes % 2 == 1;
}

// key=value, key: value or key value; # and ! comments; a trailing backslash continues a line.
Result<Value> parseProperties(std::string_view text) {
    Value root = Value::object();
    const auto lines = splitLines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string_view first = lines[n];
        while (!first.empty() && (isBlank(first.front()))) {
            first.remove_prefix(1);
        }
        if (first.empty() || first.front() == '#' || first.front() == '!') {
            continue;
        }
        std::string logical;
        std::string_view part = first;
        // Joins lines before looking for the key, dropping each continuing backslash and the next
        // line's leading blanks. A joined line is not tested for comments, so its "#" becomes part
        // of the text. On the last line the backslash stays. As n moves along, a later error names
        // the last line joined.
        while (endsInContinuation(part) && n + 1 < lines.size()) {
            logical.append(part.substr(0, part.size() - 1));
            part = lines[++n];
            while (!part.empty() && isBlank(part.front())) {
                part.remove_prefix(1);
            }
        }
        logical.append(part);

        size_t i = 0;
        while (i < logical.size()) {
            const char c = logical[i];
            if (c == '\\') {
                // Steps over the escaped character so that it cannot end the key: a\=b=c has the
                // key "a=b". A backslash at the very end takes i one past the size, which is why
                // std::min limits it below.
                i += 2;
                continue;
            }
            if (c == '=' || c == ':' || isBlank(c)) {
                break;
            }
            ++i;
        }
        // Escapes are resolved only after the split, otherwise an escaped separator would look
        // like a real one.
        const std::string key =
            unescapeProperties(std::string_view(logical).substr(0, std::min(i, logical.size())));
        size_t v = std::min(i, logical.size());
        while (v < logical.size() && isBlank(logical[v])) {
            ++v;
        }
        // At most one "=" or ":" is consumed, with blanks around it, so "k = v", "k v" and "k:v"
        // agree and "k==v" has the value "=v". A key alone gets an empty string.
        if (v < logical.size() && (logical[v] == '=' || logical[v] == ':')) {
            ++v;
            while (v < logical.size() && isBlank(logical[v])) {
                ++v;
            }
        }
        if (key.empty()) {
            return Fail(lineError("properties", n + 1, kMsgEmptyKey));
        }
        setDotted(root, key, unescapeProperties(std::string_view(logical).substr(v)));
    }
    return root;
}

// ini
// ----------------------------------------------------------------------------------------------

std::string_view unquote(std::string_view s) {
    // Tests triple quotes before single ones, which would strip just one layer. The minimum of 6
    // keeps the opening and closing marks from overlapping, as the minimum of 2 does below.
    // Escapes are not resolved.
    if (s.size() >= 6 && s.substr(0, 3) == "\"\"\"" && s.substr(s.size() - 3) == "\"\"\"") {
        return s.substr(3, s.size() - 6);
    }
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
        return s.substr(1, s.size() - 2);
    }
    return s;
}

// [section] headers make nested objects (dotted names nest further); keys before the first
// section are top-level. ; and # start comments, inline only after a blank.
Result<Value> parseIni(std::string_view text) {
    Value root = Value::object();
    std::string section;
    const auto lines = splitLines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = trimLine(lines[n]);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos) {
                return Fail(lineError("ini", n + 1, kMsgBadSection));
            }
            // Text after the bracket is ignored. An empty "[]" clears section, so the keys that
            // follow are top-level again.
            section = std::string(trimLine(line.substr(1, close - 1)));
            if (!section.empty()) {
                // Creates the object at once, so a section without keys still appears in the tree.
                ensureObject(root, section);
            }
            continue;
        }
        const size_t sep = line.find_first_of("=:");
        if (sep == std::string_view::npos) {
            return Fail(lineError("ini", n + 1, kMsgNoSeparator));
        }
        const std::string_view key = trimLine(line.substr(0, sep));
        if (key.empty()) {
            return Fail(lineError("ini", n + 1, kMsgEmptyKey));
        }
        std::string_view value = trimLine(line.substr(sep + 1));
        // A value that starts with a quote is not searched for comments, so "a ; b" in quotes
        // keeps its semicolon.
        if (!value.empty() && value.front() != '"' && value.front() != '\'') {
            for (size_t i = 1; i < value.size(); ++i) {
                if ((value[i] == ';' || value[i] == '#') && isBlank(value[i - 1])) {
                    value = trimLine(value.substr(0, i));
                    break;
                }
            }
        }
        // The section is simply put in front as further levels: key "port" under [http] becomes
        // "http.port", and setDotted does the nesting.
        std::string path = section.empty() ? std::string(key) : section + "." + std::string(key);
        setDotted(root, path, std::string(unquote(value)));
    }
    return root;
}

}  // namespace

bool IsSupportedFormat(std::string_view format) {
    // The names must agree with the branches of ParseConfig, and matching is case-sensitive. Keep
    // the array size equal to the number of names: spare elements would be empty views and make an
    // empty format count as supported.
    static constexpr std::array<std::string_view, 10> kFormats = {
        "json", "yaml", "yml", "toml", "dotenv", "env", "properties", "props", "prop", "ini"};
    for (const auto known : kFormats) {
        if (format == known) {
            return true;
        }
    }
    return false;
}

// On success the root is an object in every branch, so callers can look up keys without checking
// its kind. An unknown format is reported as an error, so calling IsSupportedFormat first is not
// required.
Result<Value> ParseConfig(std::string_view format, std::string_view text) {
    if (format == "json") {
        return parseJson(text);
    }
    if (format == "yaml" || format == "yml") {
        return parseYaml(text);
    }
    if (format == "toml") {
        return parseToml(text);
    }
    if (format == "dotenv" || format == "env") {
        return parseDotenv(text);
    }
    if (format == "properties" || format == "props" || format == "prop") {
        return parseProperties(text);
    }
    if (format == "ini") {
        return parseIni(text);
    }
    return Fail(fmt::format(fmt::runtime(kMsgUnsupported), util::QuotedText(format)));
}

}  // namespace kestrune::config
