#pragma once

// Go's text forms that reach users and logs verbatim: %q quoting and %v of a float.

#include <string>
#include <string_view>

namespace kestrune::util {

// Appends s double-quoted with Go's %q escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for other
// control bytes and for bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for non-printable
// runes. Printable Unicode (Chinese text included) stays as it is.
void AppendGoQuoted(std::string& out, std::string_view s);
std::string GoQuote(std::string_view s);

// A double in Go's %v form: shortest digits, exponent form below 1e-4 and from 1e+06 on
// (0.5, 3, 1e+06, 1.5e-05, NaN, +Inf).
std::string FormatGoFloat(double value);

}  // namespace kestrune::util
