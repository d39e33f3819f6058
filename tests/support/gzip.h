#pragma once

// Gzip for test bodies and answers: one complete gzip member per call, so that two calls
// concatenated make a multi-member stream.

#include <string>

namespace kestrune::testing {

std::string Gzip(const std::string& text);

}  // namespace kestrune::testing
