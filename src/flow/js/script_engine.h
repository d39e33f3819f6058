#pragma once

// Runs script placeholders in JavaScriptCore: a fresh global state for every evaluation, with
// moment.js and lodash, a CommonJS `require` and a `console`. Safe to call from any number of
// threads at once; nothing is shared between evaluations.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kestrune::flow::js {

// What a script returned, in its two forms: native (undefined and null as null, integral
// numbers as integers, other numbers as doubles, arrays as lists, objects as maps) and the
// JavaScript ToString text ("undefined", "null", "[object Object]", "1,2").
struct ScriptValue {
    util::json::Value native;
    std::string text;
};

// Runs moment.js, lodash and program in a fresh global state, then calls its global `handler`
// with args converted to JavaScript values. Errors: "脚本执行错误,%s", "脚本函数获取错误",
// "脚本函数执行错误,%s".
Result<ScriptValue> DoScript(std::string_view program, const std::vector<util::json::Value>& args);

// Longest run of one evaluation; a script still running then is interrupted and fails. Zero
// restores the default of 300 seconds. Takes effect for evaluations that start afterwards.
void SetTimeLimit(std::chrono::milliseconds limit);

// Most memory, in MB, that one evaluation's heap may hold (strings' and arrays' storage
// included); a script allocating beyond it is stopped and fails with "脚本执行错误,memory limit
// of N MB exceeded". Zero or less restores the default of 256. Takes effect for evaluations that
// start afterwards. After an evaluation whose heap grew large, the thread drops its heap and the
// free pages go back to the system.
void SetMemoryLimit(int64_t megabytes);

// The directory tree `require` may load files from; a file outside it (after symbolic links and
// ".." are resolved) cannot be found. Empty, the default, allows every file.
void SetModuleRoot(const std::string& dir);

}  // namespace kestrune::flow::js
