#pragma once

// Text forms that reach users and logs verbatim: quoted text, and the plain text of floats and
// decoded values.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.h"

namespace kestrune::util {

// Appends s double-quoted with escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for other
// control bytes and for bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for non-printable
// runes. Printable Unicode (Chinese text included) stays as it is.
void AppendQuotedText(std::string& out, std::string_view s);
std::string QuotedText(std::string_view s);

// A double as plain text: shortest digits, exponent form below 1e-4 and from 1e+06 on
// (0.5, 3, 1e+06, 1.5e-05, NaN, +Inf).
std::string FormatPlainFloat(double value);
// A double in fixed notation with the shortest digits that read back as the same value
// (1000000, 0.000001, NaN, +Inf).
std::string FormatFloatFixed(double value);

// How plain text writes floats.
enum class FloatStyle {
    kCompact,  // FormatPlainFloat: exponent form below 1e-4 and from 1e+06 on
    kWide,     // exponent form below 1e-4 and from 1e+21 on, fixed notation between
};

// The plain text of a decoded JSON value: <nil>, true, text without quotes, 1.234567e+06,
// [a b], map[a:x b:1] (members in byte order), raw bytes as [1 2].
void AppendPlainText(std::string& out,
                     const json::Value& value,
                     FloatStyle floats = FloatStyle::kCompact);
std::string PlainText(const json::Value& value, FloatStyle floats = FloatStyle::kCompact);

// Decodes the UTF-8 sequence at the front of s (not empty): overlong forms,
// surrogates and values above U+10FFFF are invalid. The rune and its width, or U+FFFD and 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// s with every run of invalid UTF-8 bytes replaced by one replacement.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

}  // namespace kestrune::util
