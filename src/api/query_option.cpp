/*
 * Converts a query record to ordered JSON by delegating to the record codec.
 */
#include "api/query_option.h"

namespace kestrune::api {

void to_json(util::json::OrderedValue& json, const QueryOption& option) {
    json = util::json::Encode(option);
}

}  // namespace kestrune::api
