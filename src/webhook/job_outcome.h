#pragma once

// The members of a webhook description that decide how its job ends besides completing:
// errorMapping (answers that end the job with a BPMN error) and retryBackOff. Stateless.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "webhook/param.h"

namespace kestrune::webhook {

// Statuses from low to high inclusive: one code, or a class such as 400 to 499.
struct StatusRange {
    int low = 0;
    int high = 0;
};

// A checked errorMapping entry.
struct ErrorRule {
    std::vector<StatusRange> statuses;
    std::string error_code;
};

// The description's errorMapping, checked (none: empty). Fails with
// "errorMapping[<i>] has no errorCode", "errorMapping[<i>] has no status",
// "errorMapping[<i>] status <text> is neither a code (100-599) nor a class (1xx-5xx)" or
// "errorMapping[<i>] status must be a text or a list of texts".
Result<std::vector<ErrorRule>> ParseErrorMapping(const WebhookConfig& cfg);

// "404" or "4xx" (x in any case, first digit 1 to 5) as a range of statuses; nothing else.
std::optional<StatusRange> ParseStatusRange(std::string_view text);

// The first rule one of whose statuses holds status, or nullptr.
const ErrorRule* MatchErrorRule(const std::vector<ErrorRule>& rules, int status);

// retryBackOff: whole milliseconds (a number) or an ISO-8601 duration text; null: absent.
// Fails with "retryBackOff must not be negative, got <value>" or "retryBackOff must be
// milliseconds or an ISO-8601 duration such as \"PT30S\", got <value>".
Result<std::optional<std::chrono::milliseconds>> ParseRetryBackOff(const util::json::Value& value);

// An ISO-8601 duration of days, hours, minutes and seconds ("PT30S", "PT1M30S", "P1DT2H",
// "PT0.5S", "P2W"), letters in any case, an optional leading sign; years and months are refused
// (their length varies). Fractions of seconds below a millisecond are dropped. Fails with
// "invalid duration"; the sign is kept, so "-PT1S" gives -1000 ms.
Result<std::chrono::milliseconds> ParseISODuration(std::string_view text);

}  // namespace kestrune::webhook
