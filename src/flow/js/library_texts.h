#pragma once

// The texts built into the binary (see js.cmake): the two libraries every script gets and the
// runtime that sets up require and console.

#include <string_view>

namespace kestrune::flow::js {

// moment.js 2.29.1, readable distribution; defines the global `moment`.
std::string_view Moment() noexcept;
// lodash 4.17.15, minified; defines the global `_`.
std::string_view Lodash() noexcept;
// runtime.js: an expression yielding the set-up function for a fresh global object.
std::string_view Runtime() noexcept;

}  // namespace kestrune::flow::js
