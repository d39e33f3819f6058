/*
 * Keeps the one configuration record in a function-local static. MustLoad fills it through
 * std::call_once, so later calls ignore their paths and concurrent ones wait for the first, and
 * C() hands out the same record read-only.
 */
#include "app/config.h"

#include <iostream>
#include <mutex>

#include "config/loader.h"
#include "config/print.h"

namespace kestrune::app::config {

namespace {

Config& instance() {
    static Config cfg;
    return cfg;
}

}  // namespace

const Config& C() {
    return instance();
}

void MustLoad(const std::vector<std::string>& paths) {
    static std::once_flag once;
    std::call_once(once, [&paths] {
        auto loaded = kestrune::config::Load<Config>(paths);
        if (!loaded) {
            kestrune::config::Fatal(loaded.error());
        }
        instance() = std::move(*loaded);
    });
}

void PrintWithJSON() {
    PrintWithJSON(std::cout);
}

void PrintWithJSON(std::ostream& out) {
    kestrune::config::PrintJSON(C(), out);
}

}  // namespace kestrune::app::config
