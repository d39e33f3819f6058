#pragma once

// Texts that leave the service in protocol string fields: valid UTF-8 within a byte bound.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::util {

// Appended where a text was cut.
inline constexpr std::string_view kEllipsis = "…";

// s as valid UTF-8 (each invalid byte becomes U+FFFD) of at most max_bytes bytes: a longer
// text is cut at a character boundary and ends in "…", the whole within max_bytes. A valid
// text within the bound comes back byte for byte. Reads no more of s than the bound needs.
std::string BoundedText(std::string_view s, std::size_t max_bytes);

}  // namespace kestrune::util
