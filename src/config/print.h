#pragma once

// Printing of a loaded configuration at start-up, secrets masked.

#include <ostream>
#include <string>

#include "config/records.h"
#include "util/json.h"
#include "util/result.h"

namespace kestrune::config {

// "******" for a set password, "" for an empty one.
std::string MaskPassword(const std::string& password);

// Writes the indented JSON and a line break, or "[CONFIG] JSON marshal error: " and the error
// text without a line break.
void WriteIndented(const Result<std::string>& text, std::ostream& out);

// When cfg.PrintConfig is set, writes cfg as JSON indented by one space per level, members in
// declaration order, with the Redis password and the Zeebe client secret masked.
template <class T>
void PrintJSON(const T& cfg, std::ostream& out) {
    if (!cfg.PrintConfig) {
        return;
    }
    T shown = cfg;
    if constexpr (requires { shown.Redis.Password; }) {
        shown.Redis.Password = MaskPassword(shown.Redis.Password);
    }
    if constexpr (requires { shown.Zeebe.ClientSecret; }) {
        shown.Zeebe.ClientSecret = MaskPassword(shown.Zeebe.ClientSecret);
    }
    WriteIndented(util::json::MarshalIndent(util::json::Encode(shown), "", " "), out);
}

}  // namespace kestrune::config
