/*
 * Expands templates inside JSON values. ConvertVariable walks the value and hands each string to
 * TemplateParse, which runs scripts through TemplateScript and passes the resulting text to
 * TemplateVariable. Paths from scripts and from plain text both end in GetVariableVal, which asks
 * the variables first and the platform second. On failure, convertInPlace adds the string being
 * expanded to the error's text and keeps the reason.
 */
#include "flow/variable.h"

#include <utility>

#include <fmt/format.h>

#include "flow/extra.h"
#include "flow/script.h"
#include "flow/step.h"

namespace kestrune::flow {
namespace {

constexpr std::string_view kMsgNoVariable = "变量值[{}]不存在或格式不正确";
constexpr std::string_view kMsgTemplateFailed = "替换模版[{}]数据错误,{}";
constexpr std::string_view kEscapedDollar = "@#$";
constexpr std::string_view kExtraMarker = "#$";

// Builds the result in one pass, so text put in by to is not searched again. from must not be
// empty, or pos would never advance; callers pass a whole match or the escape.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, pos)) {
        out.append(s.substr(pos, hit - pos)).append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::string unescapeDollar(std::string_view s) {
    if (s.find(kEscapedDollar) == std::string_view::npos) {
        return std::string(s);
    }
    return replaceAll(s, kEscapedDollar, "$");
}

// Placeholders of one string: inner text -> whole match, in order of first appearance. A key
// met again takes the later match but keeps its place, so the order stays deterministic.
struct Entry {
    std::string key;
    std::string match;
};

void put(std::vector<Entry>& table, std::string_view key, std::string_view match) {
    for (auto& e : table) {
        if (e.key == key) {
            e.match = std::string(match);
            return;
        }
    }
    table.push_back(Entry{std::string(key), std::string(match)});
}

// Works in place and may leave value half moved out when it fails, so the caller must drop the
// value on error, as ConvertVariable does. Numbers, booleans and null fall through untouched.
Result<void> convertInPlace(const logger::Context& ctx,
                            api::Client& client,
                            std::string_view variables,
                            util::json::Value& value) {
    if (value.is_object()) {
        // Renamed members go into a fresh object so that each member is converted exactly once;
        // when two names meet after unescaping, the later one in key order stays.
        util::json::Value out = util::json::Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto done = convertInPlace(ctx, client, variables, it.value());
            if (!done) {
                return done;
            }
            out[unescapeDollar(it.key())] = std::move(it.value());
        }
        value = std::move(out);
        return {};
    }
    if (value.is_array()) {
        for (auto& element : value) {
            auto done = convertInPlace(ctx, client, variables, element);
            if (!done) {
                return done;
            }
        }
        return {};
    }
    if (value.is_string()) {
        // s refers into value, so value may be assigned only after the last use of s.
        const auto& s = value.get_ref<const std::string&>();
        auto parsed = TemplateParse(ctx, client, variables, s);
        if (!parsed) {
            // The text gains the template; the kind of step that failed stays.
            return Fail(WithReason(
                Error(fmt::format(fmt::runtime(kMsgTemplateFailed), s, parsed.error().Text())),
                ReasonOf(parsed.error())));
        }
        if (parsed->is_string()) {
            value = unescapeDollar(parsed->get_ref<const std::string&>());
        } else {
            // A non-string result goes in as it is: strings inside a looked-up object are neither
            // expanded nor unescaped.
            value = std::move(*parsed);
        }
    }
    return {};
}

}  // namespace

// Looks for an open, then for the first close that comes after at least one inner character and
// before the line ends. For Reg, "${}}" is one match with inner text "}"; in "${a\n${b}" the first
// open has no close on its line, so only "${b}" matches.
std::vector<std::string_view> Pattern::FindAll(std::string_view s) const {
    std::vector<std::string_view> out;
    size_t i = s.find(open_);
    while (i != std::string_view::npos) {
        size_t inner = i + open_.size();
        size_t close = std::string_view::npos;
        if (inner < s.size() && s[inner] != '\n') {
            // The inner text has at least one character, so the close is searched after it.
            size_t c = s.find(close_, inner + 1);
            size_t line_end = s.find('\n', inner);
            if (c != std::string_view::npos &&
                (line_end == std::string_view::npos || c < line_end)) {
                close = c;
            }
        }
        if (close == std::string_view::npos) {
            // Moves on by one character only, so an open that overlaps the failed one is still
            // found.
            i = s.find(open_, i + 1);
            continue;
        }
        size_t end = close + close_.size();
        out.push_back(s.substr(i, end - i));
        i = s.find(open_, end);
    }
    return out;
}

std::string_view TrimSymbol(std::string_view match) {
    return Reg.Trim(match);
}
std::string_view TrimTemplateSymbol(std::string_view match) {
    return RegTemplate.Trim(match);
}
std::string_view TrimScriptSymbol(std::string_view match) {
    return RegScripts.Trim(match);
}
// Trim takes off the lengths of open and close, so match must be a whole match of the same
// pattern: "<js>1+2</js>" has 12 characters, and 12 - 4 - 5 leaves the 3 of "1+2".
std::string_view TrimJsSymbol(std::string_view match) {
    return RegJS.Trim(match);
}

Result<util::json::Value> ConvertVariable(const logger::Context& ctx,
                                          api::Client& client,
                                          std::string_view variables,
                                          util::json::Value value) {
    auto done = convertInPlace(ctx, client, variables, value);
    if (!done) {
        return Fail(done.error());
    }
    return value;
}

Result<util::json::Value> TemplateParse(const logger::Context& ctx,
                                        api::Client& client,
                                        std::string_view variables,
                                        const std::string& s) {
    std::vector<Entry> scripts;
    for (auto match : RegScripts.FindAll(s)) {
        put(scripts, TrimScriptSymbol(match), match);
    }
    for (auto match : RegJS.FindAll(s)) {
        put(scripts, TrimJsSymbol(match), match);
    }
    std::string current = s;
    for (const auto& entry : scripts) {
        auto value = TemplateScript(ctx, client, variables, entry.key);
        if (!value) {
            return Fail(value.error());
        }
        // A string that is one script and nothing else returns the native value and skips
        // TemplateVariable, so placeholders in that script's answer are not expanded here. With
        // other text around it, the script's text form is put in instead.
        if (scripts.size() == 1 && s == entry.match) {
            return std::move(value->native);
        }
        current = replaceAll(current, entry.match, value->text);
    }
    return TemplateVariable(ctx, client, variables, current);
}

Result<util::json::Value> TemplateVariable(const logger::Context& ctx,
                                           api::Client& client,
                                           std::string_view variables,
                                           const std::string& s) {
    // Paths are gathered before any replacement, so a placeholder that first appears inside a
    // looked-up value gets no lookup of its own.
    std::vector<Entry> paths;
    for (auto match : Reg.FindAll(s)) {
        put(paths, TrimSymbol(match), match);
    }
    for (auto match : RegTemplate.FindAll(s)) {
        put(paths, TrimTemplateSymbol(match), match);
    }
    std::string current = s;
    for (const auto& entry : paths) {
        auto found = GetVariableVal(ctx, client, variables, entry.key);
        if (!found) {
            return Fail(found.error());
        }
        // With a = 3, "${a}" returns the number 3, but "n=${a}" and "${a}${a}" return text. The
        // last one also has a single table entry, which is why the whole string is compared too.
        if (paths.size() == 1 && s == entry.match) {
            return found->Value();
        }
        current = replaceAll(current, entry.match, found->Text());
    }
    return current;
}

Result<Lookup> GetVariableVal(const logger::Context& ctx,
                              api::Client& client,
                              std::string_view variables,
                              std::string_view path) {
    // A path found in the variables does not reach the platform, even when it holds the marker.
    Lookup found = Get(variables, path);
    if (found.Exists()) {
        return found;
    }
    if (path.find(kExtraMarker) != std::string_view::npos) {
        return FindExtra(ctx, client, path, variables);
    }
    return Fail(fmt::format(fmt::runtime(kMsgNoVariable), path));
}

}  // namespace kestrune::flow
