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

// Appends s double-quoted with Go's %q escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for other
// control bytes and for bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for non-printable
// runes. Printable Unicode (Chinese text included) stays as it is.
void AppendGoQuoted(std::string& out, std::string_view s);

// A double in Go's %v form: shortest digits, exponent form below 1e-4 and from 1e+06 on
// (0.5, 3, 1e+06, 1.5e-05, NaN, +Inf).
std::string FormatGoFloat(double value);

// A field value as text lines show it (Go's %v): strings as they are, integers in decimal, doubles
// as FormatGoFloat, true/false, null as <nil>, arrays as [a b], objects as map[k:v k2:v2].
std::string ValueText(const util::json::Value& value);

// Local time in RFC 3339 form with whole seconds: 2021-12-14T11:50:00+08:00, or ...Z at offset 0.
std::string FormatTime(std::chrono::system_clock::time_point tp);

}  // namespace kestrune::logger
