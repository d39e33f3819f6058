#pragma once

// The template language of job configurations: variable placeholders ${path} and {{path}},
// script placeholders {#script#} and <js>script</js>. A string that is exactly one placeholder
// becomes the looked-up value with its JSON kind; otherwise placeholders are replaced by text.
// "@#$" in member names and in resulting strings stands for "$".
//
// Pure functions of their inputs apart from the platform reads of FindExtra; safe from any
// thread. variables is the job's variables document as written by util::json::Marshal.

#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "flow/path_query.h"
#include "logger/logger.h"
#include "util/json.h"
#include "util/result.h"

namespace kestrune::flow {

// A placeholder pattern: open, then the shortest non-empty run of characters other than "\n",
// then close. Matches are leftmost first and do not overlap. Immutable; shared by all threads.
class Pattern {
public:
    constexpr Pattern(std::string_view open, std::string_view close) : open_(open), close_(close) {}

    // Every whole match in s, left to right; the views point into s.
    std::vector<std::string_view> FindAll(std::string_view s) const;
    // The inner text of a whole match.
    std::string_view Trim(std::string_view match) const {
        return match.substr(open_.size(), match.size() - open_.size() - close_.size());
    }

private:
    std::string_view open_;
    std::string_view close_;
};

inline constexpr Pattern Reg{"${", "}"};
inline constexpr Pattern RegTemplate{"{{", "}}"};
inline constexpr Pattern RegScripts{"{#", "#}"};
inline constexpr Pattern RegJS{"<js>", "</js>"};

// Inner texts of whole matches of Reg, RegTemplate, RegScripts and RegJS.
std::string_view TrimSymbol(std::string_view match);
std::string_view TrimTemplateSymbol(std::string_view match);
std::string_view TrimScriptSymbol(std::string_view match);
std::string_view TrimJsSymbol(std::string_view match);

// Fills in the templates of every string inside value (objects and lists walked, member names
// unescaped). The first failure ends the walk: "替换模版[<string>]数据错误,<inner error>".
Result<util::json::Value> ConvertVariable(const logger::Context& ctx,
                                          api::Client& client,
                                          std::string_view variables,
                                          util::json::Value value);

// Script placeholders first (their text may produce variable placeholders), then variables.
Result<util::json::Value> TemplateParse(const logger::Context& ctx,
                                        api::Client& client,
                                        std::string_view variables,
                                        const std::string& s);

// Variable placeholders only.
Result<util::json::Value> TemplateVariable(const logger::Context& ctx,
                                           api::Client& client,
                                           std::string_view variables,
                                           const std::string& s);

// One path: from the variables, else from the platform for a path holding "#$", else
// "变量值[<path>]不存在或格式不正确".
Result<Lookup> GetVariableVal(const logger::Context& ctx,
                              api::Client& client,
                              std::string_view variables,
                              std::string_view path);

}  // namespace kestrune::flow
