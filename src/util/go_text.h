#pragma once

// Go's text forms that reach users and logs verbatim: %q quoting and %v of floats and values.

#include <string>
#include <string_view>

#include "util/json.h"

namespace kestrune::util {

// Appends s double-quoted with Go's %q escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for other
// control bytes and for bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for non-printable
// runes. Printable Unicode (Chinese text included) stays as it is.
void AppendGoQuoted(std::string& out, std::string_view s);
std::string GoQuote(std::string_view s);

// A double in Go's %v form: shortest digits, exponent form below 1e-4 and from 1e+06 on
// (0.5, 3, 1e+06, 1.5e-05, NaN, +Inf).
std::string FormatGoFloat(double value);

// Go's %v rendering of a decoded JSON value: <nil>, true, text without quotes, 1.234567e+06,
// [a b], map[a:x b:1] (members in byte order).
void AppendPlainText(std::string& out, const json::Value& value);
std::string PlainText(const json::Value& value);

}  // namespace kestrune::util
