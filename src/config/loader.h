#pragma once

// The configuration loader: finds the file named by one or more paths, parses it in the format
// of the path's extension, lets environment variables override the values it holds, and decodes
// the result leniently into a record.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// The file the loader reads for paths (the first of json, toml, yaml… in the first directory
// that has one), which need not be the file named; nothing when there is none.
std::optional<std::string> FoundFile(const std::vector<std::string>& paths);

// Finds, reads and parses the file and applies the environment overrides (ApplyEnv, then
// ApplyShellEnv over key_paths). The error is the loader's own text, e.g. Config File "config"
// Not Found in "[./conf/]".
Result<util::json::Value> ReadConfig(const std::vector<std::string>& paths,
                                     const EnvLookup& env = ProcessEnv,
                                     const EnvLookup& shell_env = ProcessEnv,
                                     const std::vector<std::string>& key_paths = {});

// Replaces every leaf of tree whose upper-cased key path (levels joined by ".") names a set,
// non-empty variable, by that variable's text; failing that, shell_env's variable of the
// ShellEnvName.
void ApplyEnv(
    util::json::Value& tree,
    const EnvLookup& env,
    const EnvLookup& shell_env = [](const std::string&) { return std::nullopt; });

// The name a shell can assign for a dotted key path: "KESTRUNE_" and the path in upper case
// with "_" between levels (HTTP.Port: KESTRUNE_HTTP_PORT).
std::string ShellEnvName(std::string_view key_path);

// Sets every key path (dotted, as a record names it) that tree lacks from shell_env's variable
// of its ShellEnvName, creating the levels above it.
void ApplyShellEnv(util::json::Value& tree,
                   const std::vector<std::string>& key_paths,
                   const EnvLookup& shell_env);

// The dotted paths of T's leaves: the members that are not records themselves.
template <class T>
std::vector<std::string> KeyPaths(const std::string& prefix = "") {
    std::vector<std::string> paths;
    T probe{};
    util::json::Fields<T>::Visit(
        [&](std::string_view field, auto& member, auto&&...) {
            using M = std::remove_cvref_t<decltype(member)>;
            std::string path =
                prefix.empty() ? std::string(field) : prefix + "." + std::string(field);
            if constexpr (util::json::IsRecord<M>::value) {
                auto nested = KeyPaths<M>(path);
                paths.insert(paths.end(), nested.begin(), nested.end());
            } else {
                paths.push_back(std::move(path));
            }
        },
        probe);
    return paths;
}

namespace detail {
Error readFailed(const Error& inner);
Error decodeFailed(const Error& inner);
}  // namespace detail

// ReadConfig then DecodeTree into a fresh T. The error text is the whole start-up failure line
// without its time stamp: "Fatal error config file:  ..." or "unable to decode into struct:  ...".
template <class T>
Result<T> Load(const std::vector<std::string>& paths,
               const EnvLookup& env = ProcessEnv,
               const EnvLookup& shell_env = ProcessEnv) {
    auto tree = ReadConfig(paths, env, shell_env, KeyPaths<T>());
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
