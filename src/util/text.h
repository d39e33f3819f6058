#pragma once

// ASCII text helpers shared across the service. Only ASCII counts: a byte of a multi-byte UTF-8
// sequence is never a digit, a letter or a space, and case mapping leaves it as it is.

#include <string>
#include <string_view>

namespace kestrune::util {

// The value of a hexadecimal digit, -1 for any other byte.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr bool IsHex(char c) {
    return HexValue(c) >= 0;
}

constexpr char LowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char UpperASCII(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The white space of JSON text: space, tab, line feed, carriage return.
constexpr bool IsJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Equal under ASCII case folding.
bool EqualFold(std::string_view a, std::string_view b);

// s without the leading and trailing bytes found in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);

// s without leading and trailing IsSpace bytes.
std::string_view TrimSpace(std::string_view s);

// A header name in canonical form: the first letter and every letter after "-" upper case, the
// rest lower case ("x-request-id" -> "X-Request-Id"). A name with a byte outside the HTTP token
// set is returned as it is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kestrune::util
