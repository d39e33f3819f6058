#pragma once

// ASCII helpers shared by the codec, the URL parser, the configuration parsers and the log
// redaction. Only ASCII counts: a byte of a multi-byte UTF-8 sequence is never a digit.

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

}  // namespace kestrune::util
