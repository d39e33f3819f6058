/*
 * Gives the webhook namespace its own names for util's plain text rendering; both functions
 * forward their arguments unchanged.
 */
#include "webhook/param.h"

#include "util/plain_text.h"

#include <string>

namespace kestrune::webhook {

void AppendPlainText(std::string& out, const util::json::Value& value) {
    util::AppendPlainText(out, value);
}

std::string plainText(const util::json::Value& value) {
    return util::PlainText(value);
}

}  // namespace kestrune::webhook
