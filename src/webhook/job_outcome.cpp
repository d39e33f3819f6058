/*
 * Turns the errorMapping and retryBackOff members of a webhook description into checked values,
 * and finds the rule that fits a status. ParseErrorMapping passes statuses to oneStatus, which
 * takes numbers itself and hands texts to statusRange; the rules keep the description's order, on
 * which MatchErrorRule depends. ParseRetryBackOff reads numbers directly and leaves texts to
 * ParseISODuration, which adds up milliseconds through two overflow guards, addDigits and
 * addScaled. Malformed input comes back as a failed Result, and no state is kept between calls.
 */
#include "webhook/job_outcome.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "util/plain_text.h"
#include "util/text.h"

namespace kestrune::webhook {
namespace {

constexpr std::string_view kMsgNoErrorCode = "errorMapping[{}] has no errorCode";
constexpr std::string_view kMsgNoStatus = "errorMapping[{}] has no status";
constexpr std::string_view kMsgBadStatus =
    "errorMapping[{}] status {} is neither a code (100-599) nor a class (1xx-5xx)";
constexpr std::string_view kMsgStatusKind =
    "errorMapping[{}] status must be a text or a list of texts";
constexpr std::string_view kMsgNegativeBackOff = "retryBackOff must not be negative, got {}";
constexpr std::string_view kMsgBadBackOff =
    "retryBackOff must be milliseconds or an ISO-8601 duration such as \"PT30S\", got {}";
constexpr std::string_view kMsgBadDuration = "invalid duration";

constexpr int kLowestStatus = 100;
constexpr int kHighestStatus = 599;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "404" or "4xx" (x in any case); nothing else.
std::optional<StatusRange> statusRange(std::string_view text) {
    // The length test comes first, so text[0] to text[2] can be read below without further bounds
    // checks.
    if (text.size() != 3 || !isDigit(text[0])) {
        return std::nullopt;
    }
    const int hundreds = text[0] - '0';
    if (hundreds < 1 || hundreds > 5) {
        return std::nullopt;
    }
    auto is_x = [](char c) { return c == 'x' || c == 'X'; };
    // Both trailing characters must be x: "4xx" gives 400 to 499, while "4x4" falls through to the
    // digit test and is refused.
    if (is_x(text[1]) && is_x(text[2])) {
        return StatusRange{hundreds * 100, hundreds * 100 + 99};
    }
    if (!isDigit(text[1]) || !isDigit(text[2])) {
        return std::nullopt;
    }
    const int code = hundreds * 100 + (text[1] - '0') * 10 + (text[2] - '0');
    return StatusRange{code, code};
}

// One status of an entry: a text, or a whole number for designers who write 404 unquoted.
Result<StatusRange> oneStatus(std::size_t index, const util::json::Value& value) {
    if (value.is_number()) {
        const double d = value.get<double>();
        // 404.0 passes and 404.5 does not. The bounds are tested before the cast, so d is known to
        // fit an int.
        if (std::floor(d) == d && d >= kLowestStatus && d <= kHighestStatus) {
            const int code = static_cast<int>(d);
            return StatusRange{code, code};
        }
        return Fail(fmt::format(kMsgBadStatus, index, util::PlainText(value)));
    }
    // A null inside a list is refused here, whereas a null in place of the whole status is
    // reported by ParseErrorMapping as a missing one.
    if (!value.is_string()) {
        return Fail(fmt::format(kMsgStatusKind, index));
    }
    const auto& text = value.get_ref<const std::string&>();
    auto range = statusRange(text);
    if (!range) {
        return Fail(fmt::format(kMsgBadStatus, index, util::QuotedText(text)));
    }
    return *range;
}

// Appends one decimal digit, or returns false and leaves into unchanged if the result would pass
// the int64 maximum. The test is rearranged so that it cannot overflow itself: with into at
// 922337203685477580, a 7 still fits and an 8 does not.
bool addDigits(int64_t& into, int64_t digit) {
    if (into > (std::numeric_limits<int64_t>::max() - digit) / 10) {
        return false;
    }
    into = into * 10 + digit;
    return true;
}

// Adds amount * unit_ms to total, or returns false and leaves total unchanged on overflow.
// Dividing the room that is left avoids computing a product that may not fit; this needs total and
// amount to be non-negative and unit_ms positive.
bool addScaled(int64_t& total, int64_t amount, int64_t unit_ms) {
    if (amount > (std::numeric_limits<int64_t>::max() - total) / unit_ms) {
        return false;
    }
    total += amount * unit_ms;
    return true;
}

}  // namespace

// Stops at the first bad entry and returns its failure, so rules gathered before it are dropped.
// The index in the messages counts from 0.
Result<std::vector<ErrorRule>> ParseErrorMapping(const WebhookConfig& cfg) {
    std::vector<ErrorRule> rules;
    if (!cfg.ErrorMapping) {
        return rules;
    }
    for (std::size_t i = 0; i < cfg.ErrorMapping->size(); ++i) {
        const auto& entry = (*cfg.ErrorMapping)[i];
        ErrorRule rule;
        rule.error_code = entry.ErrorCode;
        if (entry.Status.is_array()) {
            for (const auto& one : entry.Status) {
                auto range = oneStatus(i, one);
                if (!range) {
                    return Fail(range.error());
                }
                rule.statuses.push_back(*range);
            }
        } else if (!entry.Status.is_null()) {
            auto range = oneStatus(i, entry.Status);
            if (!range) {
                return Fail(range.error());
            }
            rule.statuses.push_back(*range);
        }
        // Reached with no statuses for a null status and for an empty list. This test precedes the
        // one for the code, so an entry lacking both is reported as having no status.
        if (rule.statuses.empty()) {
            return Fail(fmt::format(kMsgNoStatus, i));
        }
        if (rule.error_code.empty()) {
            return Fail(fmt::format(kMsgNoErrorCode, i));
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::optional<StatusRange> ParseStatusRange(std::string_view text) {
    return statusRange(text);
}

// Order decides between overlapping rules: with 4xx listed before 404, status 404 yields the 4xx
// rule. The pointer refers into rules and is valid only while that vector lives unchanged.
const ErrorRule* MatchErrorRule(const std::vector<ErrorRule>& rules, int status) {
    for (const auto& rule : rules) {
        for (const auto& range : rule.statuses) {
            if (status >= range.low && status <= range.high) {
                return &rule;
            }
        }
    }
    return nullptr;
}

// Reads an optional sign and the P, then number and letter pairs, with a T switching to the time
// units. "PT1M30.5S" adds 60000, 30000 and 500 to give 90500 ms.
Result<std::chrono::milliseconds> ParseISODuration(std::string_view text) {
    bool negative = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || util::UpperASCII(text[i]) != 'P') {
        return Fail(std::string(kMsgBadDuration));
    }
    ++i;
    // Units in the order they must appear; each at most once.
    struct Unit {
        char letter;
        bool in_time;
        int64_t ms;
    };
    // in_time tells the two meanings of M apart: "PT1M" is one minute, while the M of "P1M" finds
    // no row here and is refused.
    constexpr Unit kUnits[] = {{'W', false, 604800000},
                               {'D', false, 86400000},
                               {'H', true, 3600000},
                               {'M', true, 60000},
                               {'S', true, 1000}};
    // The search for a letter starts at this row, which moves past each unit used. In "PT5S1M" the
    // S leaves no rows to search, so the M fails; a repeated unit fails the same way.
    std::size_t next_unit = 0;
    bool in_time = false;
    bool any = false;
    bool time_part_empty = true;
    int64_t total = 0;
    while (i < text.size()) {
        const char c = util::UpperASCII(text[i]);
        if (c == 'T') {
            if (in_time) {
                return Fail(std::string(kMsgBadDuration));
            }
            in_time = true;
            ++i;
            continue;
        }
        int64_t whole = 0;
        std::size_t digits = 0;
        while (i < text.size() && isDigit(text[i])) {
            if (!addDigits(whole, text[i] - '0')) {
                return Fail(std::string(kMsgBadDuration));
            }
            ++i;
            ++digits;
        }
        int64_t fraction_ms = 0;
        bool has_fraction = false;
        if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
            has_fraction = true;
            ++i;
            // The weight of the next fraction digit: 100, 10, 1, then 0, so later digits add
            // nothing. ".5" gives 500 and ".1239" gives 123, and fraction_ms cannot exceed 999.
            int64_t scale = 100;
            std::size_t fraction_digits = 0;
            while (i < text.size() && isDigit(text[i])) {
                fraction_ms += (text[i] - '0') * scale;
                scale /= 10;
                ++i;
                ++fraction_digits;
            }
            if (fraction_digits == 0) {
                return Fail(std::string(kMsgBadDuration));
            }
        }
        // Refuses a number without a whole part (".5S") and one without a unit ("PT30"). It also
        // keeps the read of text[i] below within bounds.
        if (digits == 0 || i >= text.size()) {
            return Fail(std::string(kMsgBadDuration));
        }
        const char letter = util::UpperASCII(text[i]);
        ++i;
        std::size_t u = next_unit;
        while (u < std::size(kUnits) &&
               (kUnits[u].letter != letter || kUnits[u].in_time != in_time)) {
            ++u;
        }
        // Fractions only on seconds, the last unit.
        if (u >= std::size(kUnits) || (has_fraction && letter != 'S')) {
            return Fail(std::string(kMsgBadDuration));
        }
        if (!addScaled(total, whole, kUnits[u].ms) || !addScaled(total, fraction_ms, 1)) {
            return Fail(std::string(kMsgBadDuration));
        }
        next_unit = u + 1;
        any = true;
        if (in_time) {
            time_part_empty = false;
        }
    }
    // Refuses a bare "P" or "PT", and a T with nothing after it, as in "P1DT".
    if (!any || (in_time && time_part_empty)) {
        return Fail(std::string(kMsgBadDuration));
    }
    // total is never negative here, so negating it cannot overflow.
    return std::chrono::milliseconds(negative ? -total : total);
}

// A null succeeds with an empty optional, which callers must tell apart from a failed Result and
// from a back-off of 0.
Result<std::optional<std::chrono::milliseconds>> ParseRetryBackOff(const util::json::Value& value) {
    if (value.is_null()) {
        return std::optional<std::chrono::milliseconds>();
    }
    if (value.is_number()) {
        const double d = value.get<double>();
        if (d < 0) {
            return Fail(fmt::format(kMsgNegativeBackOff, util::PlainText(value)));
        }
        // Whole milliseconds that an int64 holds.
        if (!std::isfinite(d) || std::floor(d) != d || d >= 9.2e18) {
            return Fail(fmt::format(kMsgBadBackOff, util::PlainText(value)));
        }
        // The cast is defined because d is whole, not negative and below 9.2e18, which is under
        // the int64 maximum of about 9.22e18.
        return std::optional(std::chrono::milliseconds(static_cast<int64_t>(d)));
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        auto parsed = ParseISODuration(text);
        if (!parsed) {
            return Fail(fmt::format(kMsgBadBackOff, util::QuotedText(text)));
        }
        // ParseISODuration keeps the sign, so negative durations must be turned away here. "-PT0S"
        // counts as 0 and passes.
        if (parsed->count() < 0) {
            return Fail(fmt::format(kMsgNegativeBackOff, util::QuotedText(text)));
        }
        return std::optional(*parsed);
    }
    return Fail(fmt::format(kMsgBadBackOff, util::PlainText(value)));
}

}  // namespace kestrune::webhook
