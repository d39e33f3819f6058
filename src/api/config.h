#pragma once

// The API client's configuration, a sub-record of the service configuration. NewClient fills in
// the defaults (scheme "http", 60 seconds); the loader leaves missing keys at zero.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace kestrune::api {

struct Config {
    std::string Schema;
    std::string Host;     // API gateway host[:port]; empty addresses each service directly
    int64_t Timeout = 0;  // seconds for one whole exchange
};

}  // namespace kestrune::api

namespace kestrune::util::json {

template <>
struct Fields<api::Config> {
    static constexpr std::string_view kName = "Config";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Schema", r.Schema);
        v("Host", r.Host);
        v("Timeout", r.Timeout);
    }
};

}  // namespace kestrune::util::json
