#pragma once

// The configuration loader: finds the file named by one or more paths, parses it in the format
// of the path's extension, lets environment variables override the values it holds, and decodes
// the result leniently into a record.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.h"
#include "util/json.h"
#include "util/result.h"

namespace kestrune::config {

// Looks up one environment variable; an empty value counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
std::optional<std::string> ProcessEnv(const std::string& name);

// Where the paths point: the name to look for, the directories in the order given and the format.
struct Location {
    std::string name = "config";
    std::vector<std::string> dirs;
    std::optional<std::string> format;  // absent when no path has an extension
    std::string last_path;              // for the message when the format is missing
};
Location Locate(const std::vector<std::string>& paths);

// Finds, reads and parses the file and applies the environment overrides. The error is the
// loader's own text, e.g. Config File "config" Not Found in "[./conf/]".
Result<util::json::Value> ReadConfig(const std::vector<std::string>& paths,
                                     const EnvLookup& env = ProcessEnv);

// Replaces every leaf of tree whose upper-cased key path (levels joined by ".") names a set,
// non-empty variable, by that variable's text.
void ApplyEnv(util::json::Value& tree, const EnvLookup& env);

namespace detail {
Error readFailed(const Error& inner);
Error decodeFailed(const Error& inner);
}  // namespace detail

// ReadConfig then DecodeTree into a fresh T. The error text is the whole start-up failure line
// without its time stamp: "Fatal error config file:  ..." or "unable to decode into struct:  ...".
template <class T>
Result<T> Load(const std::vector<std::string>& paths, const EnvLookup& env = ProcessEnv) {
    auto tree = ReadConfig(paths, env);
    if (!tree) {
        return Fail(detail::readFailed(tree.error()));
    }
    T cfg{};
    if (auto decoded = DecodeTree(*tree, cfg); !decoded) {
        return Fail(detail::decodeFailed(decoded.error()));
    }
    return cfg;
}

// "YYYY/MM/DD HH:MM:SS " in local time, then text and a line break.
std::string FatalLine(std::string_view text, std::chrono::system_clock::time_point now);

// Writes FatalLine of err to standard error and ends the process with status 1.
[[noreturn]] void Fatal(const Error& err);

}  // namespace kestrune::config
