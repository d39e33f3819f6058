/*
 * Resolves a dotted path by moving one index through the JSON text, so descending a level means
 * jumping to where the wanted value begins. Get cuts the path into components, then lets
 * findMember handle objects and walkList handle lists, both passing over unwanted values with
 * skipValue. The skip helpers signal broken or truncated text with kNone, which Get turns into a
 * missing result. A hit is copied out as raw text with a kind, and decoding waits until Value or
 * Text is called on it.
 */
#include "flow/path_query.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace kestrune::flow {
namespace {

// Serves both as "not found" and as "malformed"; callers must test for it before using a result as
// an index.
constexpr size_t kNone = std::string_view::npos;

// One dot-separated piece of a path. name has the escapes resolved; pattern keeps them, since
// the wildcard matcher must tell an escaped "*" from a wildcard.
struct Component {
    std::string name;
    std::string pattern;
    bool wild = false;
};

// Always yields at least one component, and empty pieces are kept, so "a..b" has an empty middle
// component that matches an empty key. For "a\.b.c" the result is name "a.b" with pattern "a\.b",
// then "c". A backslash at the very end of the path has nothing to escape and is dropped.
std::vector<Component> splitPath(std::string_view path) {
    std::vector<Component> out(1);
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '\\') {
            if (i + 1 < path.size()) {
                // Stepping past the escaped character here keeps it from being read as a separator
                // or from setting wild.
                ++i;
                out.back().name.push_back(path[i]);
                out.back().pattern.push_back('\\');
                out.back().pattern.push_back(path[i]);
            }
            continue;
        }
        if (c == '.') {
            out.emplace_back();
            continue;
        }
        if (c == '*' || c == '?') {
            out.back().wild = true;
        }
        out.back().name.push_back(c);
        out.back().pattern.push_back(c);
    }
    return out;
}

size_t skipSpace(std::string_view s, size_t i) {
    while (i < s.size() && util::IsJSONSpace(s[i])) {
        ++i;
    }
    return i;
}

// i is at the opening quote; returns the index after the closing quote.
size_t skipString(std::string_view s, size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return kNone;
}

// i is at the first character of a value; returns the index after it.
size_t skipValue(std::string_view s, size_t i) {
    if (i >= s.size()) {
        return kNone;
    }
    char c = s[i];
    if (c == '"') {
        return skipString(s, i);
    }
    if (c == '{' || c == '[') {
        // Braces and brackets share one depth counter. Strings are skipped whole, so a "}" inside
        // one does not count: in {"a":"}"} depth returns to 0 only at the last character.
        int depth = 0;
        while (i < s.size()) {
            char d = s[i];
            if (d == '"') {
                i = skipString(s, i);
                if (i == kNone) {
                    return kNone;
                }
                continue;
            }
            if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0) {
                    return i + 1;
                }
            }
            ++i;
        }
        return kNone;
    }
    size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !util::IsJSONSpace(s[i])) {
        ++i;
    }
    // No progress means a delimiter stands where a value should be, as after the comma in [1,].
    // Refusing it also guarantees that a slice cut from the result is never empty.
    return i == start ? kNone : i;
}

// The characters of a JSON string literal (quotes included), decoded as the codec decodes
// them; a malformed literal gives its body as it stands.
std::string unescape(std::string_view literal) {
    std::string_view body = literal.substr(1, literal.size() - 2);
    // Without a backslash the body already is the decoded text, so the codec is only needed for
    // the rest.
    if (body.find('\\') == kNone) {
        return std::string(body);
    }
    auto parsed = util::json::Parse(literal);
    if (parsed && parsed->is_string()) {
        return parsed->get<std::string>();
    }
    return std::string(body);
}

// Byte length of the UTF-8 character starting at i, taken from its lead byte. It is capped at the
// bytes left, so a truncated character cannot push the caller past the end; i must be below
// s.size().
size_t runeLen(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (c >= 0xF0) {
        n = 4;
    } else if (c >= 0xE0) {
        n = 3;
    } else if (c >= 0xC0) {
        n = 2;
    }
    return std::min(n, s.size() - i);
}

// "*" matches any run, "?" one character (UTF-8 aware), "\x" the character x.
bool wildMatch(std::string_view pat, std::string_view str) {
    // Greedy match with one point of return: only the latest "*" is remembered, and a mismatch
    // lets it swallow one more character before retrying. For "n*e" against "name", the star first
    // takes nothing, then "a", then "am", after which "e" fits and both sides end together.
    size_t p = 0;
    size_t s = 0;
    size_t star_p = kNone;
    size_t star_s = 0;
    while (s < str.size()) {
        if (p < pat.size()) {
            char c = pat[p];
            if (c == '*') {
                star_p = ++p;
                star_s = s;
                continue;
            }
            if (c == '?') {
                s += runeLen(str, s);
                ++p;
                continue;
            }
            size_t width = 1;
            if (c == '\\' && p + 1 < pat.size()) {
                c = pat[p + 1];
                width = 2;
            }
            if (str[s] == c) {
                p += width;
                ++s;
                continue;
            }
        }
        if (star_p == kNone) {
            return false;
        }
        // Moves by whole characters so that a "?" after the star never starts in the middle of
        // one. star_s grows on every retry, which bounds the loop.
        star_s += runeLen(str, star_s);
        s = star_s;
        p = star_p;
    }
    // The text is used up, so what remains of the pattern may only be stars, which match nothing.
    while (p < pat.size() && pat[p] == '*') {
        ++p;
    }
    return p == pat.size();
}

// raw_key still has its quotes. Keys without escapes are compared in place, sparing a string copy
// for each member passed.
bool keyMatches(std::string_view raw_key, const Component& comp) {
    if (raw_key.find('\\') == kNone) {
        std::string_view key = raw_key.substr(1, raw_key.size() - 2);
        return comp.wild ? wildMatch(comp.pattern, key) : key == comp.name;
    }
    std::string key = unescape(raw_key);
    return comp.wild ? wildMatch(comp.pattern, key) : key == comp.name;
}

// i is at '{'; returns the start of the first matching member's value.
size_t findMember(std::string_view s, size_t i, const Component& comp) {
    i = skipSpace(s, i + 1);
    if (i < s.size() && s[i] == '}') {
        return kNone;
    }
    while (i < s.size() && s[i] == '"') {
        size_t key_end = skipString(s, i);
        if (key_end == kNone) {
            return kNone;
        }
        std::string_view raw_key = s.substr(i, key_end - i);  // quotes included
        i = skipSpace(s, key_end);
        if (i >= s.size() || s[i] != ':') {
            return kNone;
        }
        i = skipSpace(s, i + 1);
        // Tested before the value is skipped, so the first of duplicate keys wins and the text
        // behind a match is not examined.
        if (keyMatches(raw_key, comp)) {
            return i;
        }
        i = skipValue(s, i);
        if (i == kNone) {
            return kNone;
        }
        i = skipSpace(s, i);
        if (i >= s.size() || s[i] != ',') {
            return kNone;
        }
        i = skipSpace(s, i + 1);
    }
    return kNone;
}

// i is at '['; calls visit(index, start) for each element until it returns false. Returns the
// number of elements visited, or nullopt for malformed text.
template <class F>
std::optional<size_t> walkList(std::string_view s, size_t i, F&& visit) {
    i = skipSpace(s, i + 1);
    if (i < s.size() && s[i] == ']') {
        return 0;
    }
    size_t n = 0;
    while (i < s.size()) {
        // Stopping here leaves n at the index of the current element, without checking that
        // element or anything after it.
        if (!visit(n, i)) {
            return n;
        }
        ++n;
        i = skipValue(s, i);
        if (i == kNone) {
            return std::nullopt;
        }
        i = skipSpace(s, i);
        if (i < s.size() && s[i] == ']') {
            return n;
        }
        if (i >= s.size() || s[i] != ',') {
            return std::nullopt;
        }
        i = skipSpace(s, i + 1);
    }
    return std::nullopt;
}

// Wildcards, empty names and escaped digits are refused, as are "-1", "1x" and numbers too large
// for size_t. Leading zeros pass, so "007" is 7.
std::optional<size_t> parseIndex(const Component& comp) {
    if (comp.wild || comp.name.empty() || comp.pattern != comp.name) {
        return std::nullopt;
    }
    size_t v = 0;
    const char* end = comp.name.data() + comp.name.size();
    auto [ptr, ec] = std::from_chars(comp.name.data(), end, v);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return v;
}

// Decides by the first character alone, so raw must not be empty; "-5" reaches the default branch.
Kind kindOf(std::string_view raw) {
    switch (raw.front()) {
        case 'n':
            return Kind::kNull;
        case 't':
            return Kind::kTrue;
        case 'f':
            return Kind::kFalse;
        case '"':
            return Kind::kString;
        case '{':
        case '[':
            return Kind::kJSON;
        default:
            return Kind::kNumber;
    }
}

// An optional minus must be followed by at least one digit, so "-" and "" are refused.
bool digitsOnly(std::string_view raw) {
    if (!raw.empty() && raw.front() == '-') {
        raw.remove_prefix(1);
    }
    if (raw.empty()) {
        return false;
    }
    for (char c : raw) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// v stays 0 when from_chars cannot produce a value.
double toDouble(std::string_view raw) {
    double v = 0;
    std::from_chars(raw.data(), raw.data() + raw.size(), v);
    return v;
}

}  // namespace

Lookup Get(std::string_view json, std::string_view path) {
    if (path.empty()) {
        return {};
    }
    auto comps = splitPath(path);
    size_t i = skipSpace(json, 0);
    // On each pass i stands at the start of the value reached so far, and the component picks the
    // next one inside it.
    for (size_t c = 0; c < comps.size(); ++c) {
        if (i >= json.size()) {
            return {};
        }
        const Component& comp = comps[c];
        if (json[i] == '{') {
            i = findMember(json, i, comp);
        } else if (json[i] == '[') {
            // Compares the pattern, not the name, so an escaped "\#" is not taken as the length.
            // In an object "#" is an ordinary key.
            if (comp.pattern == "#") {
                if (c + 1 != comps.size()) {
                    return {};
                }
                auto n = walkList(json, i, [](size_t, size_t) { return true; });
                if (!n) {
                    return {};
                }
                return Lookup{Kind::kNumber, std::to_string(*n)};
            }
            auto index = parseIndex(comp);
            if (!index) {
                return {};
            }
            size_t found = kNone;
            // For index 1 in [1,2,3] the walk stops at the second element with found at offset 3.
            // An index past the end completes the walk and leaves found at kNone, which the check
            // below turns into a missing result.
            auto n = walkList(json, i, [&](size_t k, size_t start) {
                if (k == *index) {
                    found = start;
                    return false;
                }
                return true;
            });
            if (!n) {
                return {};
            }
            i = found;
        } else {
            return {};
        }
        if (i == kNone) {
            return {};
        }
    }
    // Finding a start does not prove a value is there; this finds its end and rejects text that
    // breaks off.
    size_t end = skipValue(json, i);
    if (end == kNone) {
        return {};
    }
    std::string_view raw = json.substr(i, end - i);
    return Lookup{kindOf(raw), std::string(raw)};
}

util::json::Value Lookup::Value() const {
    switch (kind) {
        case Kind::kNull:
            return nullptr;
        case Kind::kFalse:
            return false;
        case Kind::kTrue:
            return true;
        case Kind::kNumber:
            return toDouble(raw);
        case Kind::kString:
            return unescape(raw);
        case Kind::kJSON: {
            auto parsed = util::json::Parse(raw);
            // The scan only tracks nesting and strings, so a slice it accepted can still fail a
            // real parse; that gives null.
            if (!parsed) {
                return nullptr;
            }
            // *parsed is not a plain local variable, so without the explicit move the whole tree
            // would be copied.
            return std::move(*parsed);
        }
    }
    return nullptr;
}

std::string Lookup::Text() const {
    switch (kind) {
        case Kind::kNull:
            return "";
        case Kind::kFalse:
            return "false";
        case Kind::kTrue:
            return "true";
        case Kind::kNumber: {
            // Returning the digits untouched keeps integers beyond double precision exact:
            // 9007199254740993 would otherwise end in 2. Other forms are normalised, so "1.50"
            // becomes "1.5" and "1e3" becomes "1000".
            if (digitsOnly(raw)) {
                return raw;
            }
            // Fixed notation of a double is at most ~330 characters.
            std::array<char, 512> buf{};
            auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), toDouble(raw),
                                           std::chars_format::fixed);
            if (ec != std::errc()) {
                return raw;
            }
            return std::string(buf.data(), end);
        }
        case Kind::kString:
            return unescape(raw);
        case Kind::kJSON:
            return raw;
    }
    return "";
}

Lookup Lookup::String(std::string_view s) {
    Lookup out{Kind::kString, {}};
    // raw must hold a quoted literal, because unescape strips its first and last characters. The
    // quotes also make an empty s count as existing.
    util::json::AppendQuoted(out.raw, s);
    return out;
}

}  // namespace kestrune::flow
