#pragma once

// Platform data behind "#$" paths of the template language: the current time (#$time,
// #$time,date), a project's system variables (#$systemVariable.<uid>) and members of the node,
// user, model or department record whose id and table name the job's variables carry
// (dev.#$node.name reads dev.#$node.id and dev.#$node._tableName). Every call reads afresh;
// nothing is cached. Safe from any thread (the API client is).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "flow/path_query.h"
#include "logger/logger.h"
#include "util/json.h"
#include "util/result.h"

namespace kestrune::flow {

// A system variable record as the platform answers it.
struct SystemVariable {
    std::string UID;
    std::string Type;
    util::json::Value Value;
};

// The time source of the time placeholder; formatted in the local time zone.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Resolves path against the platform; variables is the job's variables document (it carries the
// project id in "#project"). Platform reads send the header "x-request-project".
Result<Lookup> FindExtra(const logger::Context& ctx,
                         api::Client& client,
                         std::string_view path,
                         std::string_view variables);
// As above with the clock that the time placeholder reads.
Result<Lookup> FindExtra(const logger::Context& ctx,
                         api::Client& client,
                         std::string_view path,
                         std::string_view variables,
                         const WallClock& now);

}  // namespace kestrune::flow

template <>
struct kestrune::util::json::Fields<kestrune::flow::SystemVariable> {
    static constexpr std::string_view kName = "SystemVariable";
    static constexpr std::string_view kGoType = "flow.SystemVariable";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("uid", r.UID);
        v("type", r.Type);
        v("value", r.Value);
    }
};
