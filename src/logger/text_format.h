#pragma once

// The pieces of a log line's text form, shared by both line formats.

#include <chrono>
#include <string>
#include <string_view>

#include "util/json.h"

namespace kestrune::logger {

// True when s holds any character other than ASCII letters, digits and - . / @ ^ _ +; such a value
// is written double-quoted in text lines. The empty text needs no quotes.
bool NeedsQuoting(std::string_view s);

// A field value as text lines show it: strings as they are, integers in decimal, doubles
// as FormatPlainFloat, true/false, null as <nil>, arrays as [a b], objects as map[k:v k2:v2].
std::string ValueText(const util::json::Value& value);

// Local time in RFC 3339 form with whole seconds: 2021-12-14T11:50:00+08:00, or ...Z at offset 0.
std::string FormatTime(std::chrono::system_clock::time_point tp);

}  // namespace kestrune::logger
