#pragma once

namespace kestrune::app {

inline constexpr const char* VERSION = "v3.0.5";

// The program start: command line, then Run. Returns the process exit status.
int Main(int argc, const char* const* argv);

}  // namespace kestrune::app
