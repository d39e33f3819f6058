#pragma once

// The platform's query record, the usual query object of the query operations. Absent members
// (unset optionals, empty maps and lists) are left out of its JSON form; a set optional is
// written even when it holds a zero value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace kestrune::api {

struct QueryOption {
    std::optional<int64_t> Limit;
    std::optional<int64_t> Skip;
    std::map<std::string, int64_t> Sort;
    std::map<std::string, util::json::Value> Filter;
    std::optional<bool> WithCount;
    std::optional<bool> WithoutBody;
    std::map<std::string, util::json::Value> Project;
    std::map<std::string, util::json::Value> GroupFields;
    std::map<std::string, util::json::Value> GroupBy;
    std::optional<bool> HasForeignKey;
    std::vector<util::json::Value> QueryLookupList;
    std::optional<bool> SortFirst;
    // Aggregation stages as the serving service reads them, e.g. [{"$match": {...}}].
    std::optional<std::vector<util::json::Value>> Pipeline;
};

// Lets a QueryOption stand wherever a JSON query object is taken.
void to_json(util::json::OrderedValue& json, const QueryOption& option);

}  // namespace kestrune::api

template <>
struct kestrune::util::json::Fields<kestrune::api::QueryOption> {
    static constexpr std::string_view kName = "QueryOption";
    static constexpr std::string_view kGoType = "mongodb.QueryOption";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("limit", r.Limit, kOmitEmpty);
        v("skip", r.Skip, kOmitEmpty);
        v("sort", r.Sort, kOmitEmpty);
        v("filter", r.Filter, kOmitEmpty);
        v("withCount", r.WithCount, kOmitEmpty);
        v("withoutBody", r.WithoutBody, kOmitEmpty);
        v("project", r.Project, kOmitEmpty);
        v("groupFields", r.GroupFields, kOmitEmpty);
        v("groupBy", r.GroupBy, kOmitEmpty);
        v("hasForeignKey", r.HasForeignKey, kOmitEmpty);
        v("queryLookupList", r.QueryLookupList, kOmitEmpty);
        v("sortFirst", r.SortFirst, kOmitEmpty);
        v("pipeline", r.Pipeline, kOmitEmpty);
    }
};
