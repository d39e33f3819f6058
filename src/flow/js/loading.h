#pragma once

// How an evaluation gets the libraries into its fresh global object. DoScript picks the
// cheapest way that the program cannot tell apart from running "%s;%s;%s;" as one script;
// tests run programs each way to hold the three to the same results.

#include <string_view>
#include <vector>

#include "flow/js/script_engine.h"

namespace kestrune::flow::js {

enum class Loading {
    kLazy,      // a library runs when its global is first read
    kSplit,     // Moment, Lodash and the program as three scripts, each cached on its own
    kCombined,  // Moment ";" Lodash ";" program ";" as one script
};

// The way DoScript would use for program.
Loading ChooseLoading(std::string_view program);

// DoScript with the given way.
Result<ScriptValue> DoScriptLoading(std::string_view program,
                                    const std::vector<util::json::Value>& args,
                                    Loading loading);

}  // namespace kestrune::flow::js
