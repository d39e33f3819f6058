#pragma once

// The error body and sort direction of the web layer; they live with the error model.

#include "errors/errors.h"

namespace kestrune::web::schema {

using ErrorItem = errors::ErrorItem;
using OrderDirection = errors::OrderDirection;

}  // namespace kestrune::web::schema
