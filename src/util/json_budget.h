#pragma once

// How much memory decoding a JSON text may build. A text of many small values (a list of a
// million 1s, deep nesting, many tiny members) builds values many times its size, so decoding
// is bounded by what it builds, not only by the text's length: Parse and ParseOrdered stop once
// the values built would take more than DecodeBudget(text size) bytes and fail with
// "json: decoding takes more than B bytes of memory (N bytes of text)", the error carrying a
// TooLarge detail.

#include <cstddef>
#include <string_view>

#include "util/json.h"

namespace kestrune::util::json {

inline constexpr size_t kDecodeFactor = 2;
inline constexpr size_t kDecodeAllowance = size_t{16} << 20;

struct TooLarge {
    size_t budget = 0;  // bytes
};

// kDecodeFactor times the text's size, and kDecodeAllowance more.
size_t DecodeBudget(size_t text_size);

// Parse and ParseOrdered with a budget of the caller's.
Result<Value> Parse(std::string_view text, size_t budget);
Result<OrderedValue> ParseOrdered(std::string_view text, size_t budget);

}  // namespace kestrune::util::json
