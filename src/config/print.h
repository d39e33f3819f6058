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

// "***" for a set credential profile secret, "" for an empty one.
std::string MaskSecret(const std::string& secret);

// The profiles with their secrets masked (the ...File paths are shown).
void MaskProfiles(Webhook& webhook);

// Writes the indented JSON and a line break, or "[CONFIG] JSON marshal error: " and the error
// text without a line break.
void WriteIndented(const Result<std::string>& text, std::ostream& out);

// When cfg.PrintConfig is set, writes cfg as JSON indented by one space per level, members in
// declaration order, with the Redis password, the Zeebe client secret, the secrets of the
// webhook profiles and the values of the tracing headers masked.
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
    if constexpr (requires { shown.Webhook.Profiles; }) {
        MaskProfiles(shown.Webhook);
    }
    if constexpr (requires { shown.Tracing->Headers; }) {
        if (shown.Tracing) {
            for (auto& [name, value] : shown.Tracing->Headers) {
                value = MaskSecret(value);
            }
        }
    }
    WriteIndented(util::json::MarshalIndent(util::json::Encode(shown), "", " "), out);
}

}  // namespace kestrune::config
