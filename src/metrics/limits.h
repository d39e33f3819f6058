#pragma once

// The per-host limits' figures beside LimitWaited and LimitRejected (metrics/service.h).

#include <string_view>

namespace kestrune::metrics {

// Exposes the limit's wait histogram and rejection counter for host at zero, so that a
// configured limit shows before its first call.
void LimitConfigured(std::string_view host);

}  // namespace kestrune::metrics
