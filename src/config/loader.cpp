/*
 * Finds the configuration file, parses it and lays environment values over the tree before it is
 * decoded. Locate merges the given paths into one name, one format and a list of directories, and
 * findFile searches those. ReadConfig then parses the content and makes two environment passes:
 * ApplyEnv replaces leaves the file has, and ApplyShellEnv afterwards adds listed keys it lacks.
 * Overrides go in as text and rely on the decoder to convert them. Fatal is the way out for errors
 * the process cannot start with.
 */
#include "config/loader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "config/parse.h"
#include "util/plain_text.h"
#include "util/text.h"

namespace kestrune::config {

namespace {

using util::json::Value;

constexpr std::string_view kMsgReadFailed = "Fatal error config file: ";
constexpr std::string_view kMsgDecodeFailed = "unable to decode into struct: ";
constexpr std::string_view kMsgNotFound = "Config File {} Not Found in {}";
constexpr std::string_view kMsgUnsupported = "Unsupported Config Type {}";
constexpr std::string_view kMsgNoExtension =
    "config file name {} has no extension; name the format, e.g. config.yaml";
constexpr std::string_view kMsgParseFailed = "While parsing config: ";
constexpr std::string_view kMsgOpenFailed = "open {}: {}";

// Tried in this order in every directory, before the bare name.
constexpr std::array<std::string_view, 11> kSearchExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// Accepts whatever exists and is not a directory, so a pipe or a device passes too, and symbolic
// links are followed. The error_code overload makes an unreadable path count as absent instead of
// throwing.
bool isRegularFile(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// A directory is searched completely before the next one, so its bare name beats a "json" file in
// a later directory. The extension found here does not choose the format; ReadConfig takes that
// from loc.
std::optional<std::string> findFile(const Location& loc) {
    for (const auto& dir : loc.dirs) {
        for (const auto ext : kSearchExtensions) {
            std::string candidate = dir + loc.name + "." + std::string(ext);
            if (isRegularFile(candidate)) {
                return candidate;
            }
        }
        std::string bare = dir + loc.name;
        if (isRegularFile(bare)) {
            return bare;
        }
    }
    return std::nullopt;
}

Result<std::string> readFile(const std::string& path) {
    const std::string shown = std::filesystem::path(path).lexically_normal().string();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is read at once, before another library call can change it. The first letter is
        // lowered because the text continues a message, as in "open conf/app.yaml: no such file or
        // directory".
        std::string reason = std::strerror(errno);
        if (!reason.empty()) {
            reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        }
        return Fail(fmt::format(fmt::runtime(kMsgOpenFailed), shown, reason));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return Fail(fmt::format(fmt::runtime(kMsgOpenFailed), shown, "read failed"));
    }
    return content.str();
}

// A variable that is set but empty counts as unset, so it cannot blank a setting, and an empty
// dotted name lets the shell name be tried.
std::optional<std::string> lookup(const EnvLookup& env, const std::string& name) {
    auto value = env(name);
    if (value && !value->empty()) {
        return value;
    }
    return std::nullopt;
}

// Visits only keys that are in the tree, building names like "REDIS.ADDR" on the way down.
// Whatever is not an object counts as a leaf, lists and nulls included, and is replaced whole by
// the variable's text; the decoder later splits "a,b" for a list field.
void applyEnv(Value& node,
              const std::string& prefix,
              const EnvLookup& env,
              const EnvLookup& shell_env) {
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string name = prefix.empty() ? util::ToUpperASCII(it.key())
                                                : prefix + "." + util::ToUpperASCII(it.key());
        if (it->is_object()) {
            applyEnv(*it, name, env, shell_env);
            continue;
        }
        // The dotted name wins over the one a shell can set.
        auto value = lookup(env, name);
        if (!value) {
            value = lookup(shell_env, ShellEnvName(name));
        }
        if (value) {
            *it = std::move(*value);
        }
    }
}

// The member of object named key in any case, as the decoder finds it.
Value* findMember(Value& object, std::string_view key) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (util::EqualFold(it.key(), key)) {
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace

// Copies the value out, since the memory getenv returns may change when the environment does.
std::optional<std::string> ProcessEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// The paths complete one another rather than being separate candidates: the last name and the last
// extension win, while directories add up in order without duplicates. "/etc/k/config.yaml" and
// "./config" give the name "config", the format "yaml" and the directories "/etc/k/" and "./".
Location Locate(const std::vector<std::string>& paths) {
    Location loc;
    for (const auto& path : paths) {
        const size_t slash = path.rfind('/');
        // The slash stays on the directory, because findFile joins it to the name without adding
        // one.
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        // Only the last dot splits, so "app.prod.yaml" has the name "app.prod". For ".env" the
        // name part is empty, which keeps an earlier name and sets just the format.
        const size_t dot = file.rfind('.');
        const std::string base = dot == std::string::npos ? file : file.substr(0, dot);
        const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
        if (!base.empty()) {
            loc.name = base;
        }
        if (!ext.empty()) {
            loc.format = ext;
        } else {
            loc.last_path = path;
        }
        if (!dir.empty() && std::find(loc.dirs.begin(), loc.dirs.end(), dir) == loc.dirs.end()) {
            loc.dirs.push_back(dir);
        }
    }
    return loc;
}

void ApplyEnv(Value& tree, const EnvLookup& env, const EnvLookup& shell_env) {
    if (tree.is_object()) {
        applyEnv(tree, "", env, shell_env);
    }
}

std::string ShellEnvName(std::string_view key_path) {
    std::string name = "KESTRUNE_";
    for (char c : key_path) {
        // Makes "Redis.Addr" into "KESTRUNE_REDIS_ADDR", as shells do not allow dots in variable
        // names. Keys "a.b" and "a_b" therefore share one variable.
        name += c == '.' ? '_' : util::UpperASCII(c);
    }
    return name;
}

void ApplyShellEnv(Value& tree,
                   const std::vector<std::string>& key_paths,
                   const EnvLookup& shell_env) {
    for (const auto& path : key_paths) {
        auto value = lookup(shell_env, ShellEnvName(path));
        // Leaving before the walk matters: otherwise an unset variable would create empty levels,
        // and an empty object is enough for the decoder to fill an optional record.
        if (!value) {
            continue;
        }
        Value* node = &tree;
        std::string_view rest = path;
        // Goes one level down per round. If a level turns out to be a scalar or a list, the loop
        // ends and the tree keeps what it had there.
        while (node->is_object()) {
            const size_t dot = rest.find('.');
            const std::string key(rest.substr(0, dot));
            // Matching in any case keeps a file's "redis" from getting a second member "Redis"
            // beside it.
            Value* child = findMember(*node, key);
            if (dot == std::string_view::npos) {
                if (child == nullptr) {  // a leaf in the file was set by ApplyEnv already
                    (*node)[key] = std::move(*value);
                }
                break;
            }
            // A missing level is created with the spelling from key_paths. With no "Redis" in the
            // file, "Redis.Addr" first adds an empty object and the next round puts the value into
            // it.
            if (child == nullptr) {
                child = &((*node)[key] = Value::object());
            } else if (child->is_null()) {  // an empty level ("Redis:" in YAML)
                *child = Value::object();
            }
            node = child;
            rest = rest.substr(dot + 1);
        }
    }
}

std::optional<std::string> FoundFile(const std::vector<std::string>& paths) {
    return findFile(Locate(paths));
}

Result<Value> ReadConfig(const std::vector<std::string>& paths,
                         const EnvLookup& env,
                         const EnvLookup& shell_env,
                         const std::vector<std::string>& key_paths) {
    const Location loc = Locate(paths);
    // Without an extension the format is a guess; refuse it instead of misreading the file.
    if (!loc.format && !paths.empty()) {
        return Fail(fmt::format(fmt::runtime(kMsgNoExtension), util::QuotedText(loc.last_path)));
    }
    const std::string format = loc.format.value_or("dotenv");

    const auto found = findFile(loc);
    if (!found) {
        const std::string dirs = fmt::format("[{}]", fmt::join(loc.dirs, " "));
        return Fail(fmt::format(fmt::runtime(kMsgNotFound), util::QuotedText(loc.name),
                                util::QuotedText(dirs)));
    }
    // Checked after the search, so a missing file is reported as such even when its format is
    // unsupported too.
    if (!IsSupportedFormat(format)) {
        return Fail(fmt::format(fmt::runtime(kMsgUnsupported), util::QuotedText(format)));
    }
    auto content = readFile(*found);
    if (!content) {
        return Fail(content.error());
    }
    auto tree = ParseConfig(format, *content);
    if (!tree) {
        return Wrap(kMsgParseFailed, "", tree.error());
    }
    // Without keys at the root there is nothing to override. The decoder skips a null root and
    // reports other kinds when it expects a record.
    if (!tree->is_object()) {
        return tree;
    }
    // This order is needed: ApplyShellEnv leaves existing leaves alone, trusting that this pass
    // has already given them their overrides.
    ApplyEnv(*tree, env, shell_env);
    ApplyShellEnv(*tree, key_paths, shell_env);
    return tree;
}

namespace detail {

Error readFailed(const Error& inner) {
    // Wrap yields a failure meant to be returned as a Result; value() takes the plain Error out of
    // it.
    return Wrap(kMsgReadFailed, " ", inner).value();
}

Error decodeFailed(const Error& inner) {
    return Wrap(kMsgDecodeFailed, " ", inner).value();
}

}  // namespace detail

std::string FatalLine(std::string_view text, std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    // The stamp takes 20 characters for a four-digit year, so it fits the buffer. The length
    // excludes the terminating null, and the line is built from exactly that many characters.
    const size_t len = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, len);
    line.append(text);
    line += '\n';
    return line;
}

void Fatal(const Error& err) {
    const std::string line = FatalLine(err.Text(), std::chrono::system_clock::now());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // exit runs atexit handlers and static destructors but does not unwind the stack, so
    // destructors of the callers' local objects do not run.
    std::exit(1);
}

}  // namespace kestrune::config
