#pragma once

// Parsers for the configuration file formats. Each gives a tree whose top level is an object;
// nested records are nested objects, keys keep their spelling from the file.

#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kestrune::config {

// json, yaml/yml, toml, dotenv/env, properties/props/prop and ini, compared exactly.
bool IsSupportedFormat(std::string_view format);

// The parser's own text on failure (line numbers where it knows them).
Result<util::json::Value> ParseConfig(std::string_view format, std::string_view text);

}  // namespace kestrune::config
