/*
 * Turns the `timeout` and `retry` members of a webhook description into checked settings, and
 * turns a failed call into a plan for the job's next attempt. CallSettingsOf takes the first path:
 * it parses both members, lets the caller's policy fill in what is absent and stops at the first
 * error. PlanFailure takes the second: RetriesOn classifies the failure, BackOffFor computes the
 * delay, and a parsed Retry-After may lengthen it. The time and the random draw are passed in as
 * arguments, so these computations give the same result for the same input; only JitterDraw keeps
 * state.
 */
#include "webhook/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "util/plain_text.h"
#include "util/text.h"
#include "webhook/webhook.h"

namespace kestrune::webhook {
namespace {

// The "30 s" is fixed text and has to follow kLockMargin if that changes; the limit before it is
// filled in from kMaxCallTimeout.
constexpr std::string_view kMsgTimeoutRange =
    "{} must be between 1 ms and {} ms (30 s less than the job lock), got {}";
constexpr std::string_view kMsgTimeoutForm =
    "{} must be milliseconds or an ISO-8601 duration such as \"PT30S\", got {}";
constexpr std::string_view kMsgNotObject = "{} must be an object, got {}";
constexpr std::string_view kMsgUnknownMember = "{} has no member {}";
constexpr std::string_view kMsgOnList =
    "{}.on must be a list of codes (\"503\"), classes (\"5xx\") and \"network\", got {}";
constexpr std::string_view kMsgOnEntry =
    "{}.on[{}] {} is neither a code (100-599), a class (1xx-5xx) nor \"network\"";
constexpr std::string_view kMsgAttempts = "{}.attempts must be a whole number from 1 to {}, got {}";
constexpr std::string_view kMsgDuration =
    "{}.{} must be milliseconds or an ISO-8601 duration such as \"PT1S\", got {}";
constexpr std::string_view kMsgNegative = "{}.{} must not be negative, got {}";
constexpr std::string_view kMsgMultiplier = "{}.multiplier must be a number from 1 to 1000, got {}";
constexpr std::string_view kMsgJitter = "{}.jitter must be true or false, got {}";
constexpr std::string_view kNetwork = "network";

// kMsgMultiplier spells this limit out as text, so the two change together.
constexpr double kMaxMultiplier = 1000;
// Retry-After beyond a year says "not soon"; the cap of the back-off applies anyway.
constexpr int64_t kMaxRetryAfterSeconds = int64_t{366} * 86400;

// Renders a refused value for an error text. Strings go through QuotedText, so that the text "5"
// can be told from the number 5.
std::string shown(const util::json::Value& value) {
    if (value.is_string()) {
        return util::QuotedText(value.get_ref<const std::string&>());
    }
    return util::PlainText(value);
}

// Signs, points and spaces all make this false, and so does an empty text, which all_of alone
// would accept.
bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number, or a text that reads as one (configuration files and environment overrides give
// numbers as text).
std::optional<double> numberOf(const util::json::Value& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    // The length limit also bounds digit texts in durationOf: one of 33 digits is refused there,
    // not rounded.
    if (text.empty() || text.size() > 32) {
        return std::nullopt;
    }
    // std::stod stops at the first character it cannot use, so "5x" would read as 5; comparing
    // used with the text's length refuses it. It throws on a text with no number or one out of
    // range, which becomes nullopt. It also accepts "inf" and "nan", so callers have to exclude
    // those.
    std::size_t used = 0;
    try {
        const double d = std::stod(text, &used);
        return used == text.size() ? std::optional(d) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// Whole milliseconds or an ISO-8601 duration; negative values kept for the caller to refuse.
std::optional<std::chrono::milliseconds> durationOf(const util::json::Value& value) {
    // Only unsigned digit texts count as milliseconds: "1500" gives 1500 ms, while "-5" or "1.5"
    // goes on to the ISO-8601 parser.
    if (value.is_number() ||
        (value.is_string() && allDigits(value.get_ref<const std::string&>()))) {
        auto d = numberOf(value);
        // Fractions are refused, not rounded. The 9.2e18 bound lies just under the int64_t
        // maximum, because casting a double outside that range is undefined.
        if (!d || !std::isfinite(*d) || std::floor(*d) != *d || std::abs(*d) >= 9.2e18) {
            return std::nullopt;
        }
        return std::chrono::milliseconds(static_cast<int64_t>(*d));
    }
    if (value.is_string()) {
        auto parsed = ParseISODuration(value.get_ref<const std::string&>());
        if (parsed) {
            return *parsed;
        }
    }
    return std::nullopt;
}

// Zero passes, which gives a retry without delay. The two failures have separate texts, so that a
// well-formed negative duration isn't reported as malformed.
Result<std::chrono::milliseconds> memberDuration(const util::json::Value& value,
                                                 std::string_view name,
                                                 std::string_view member) {
    auto d = durationOf(value);
    if (!d) {
        return Fail(fmt::format(kMsgDuration, name, member, shown(value)));
    }
    if (d->count() < 0) {
        return Fail(fmt::format(kMsgNegative, name, member, shown(value)));
    }
    return *d;
}

Result<void> parseOn(const util::json::Value& value, std::string_view name, RetryPolicy& policy) {
    if (!value.is_array()) {
        return Fail(fmt::format(kMsgOnList, name, shown(value)));
    }
    // A given list replaces the defaults instead of adding to them: ["503"] alone turns off
    // network retries, and an empty list retries nothing.
    policy.statuses.clear();
    policy.network = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& entry = value[i];
        std::string text;
        if (entry.is_string()) {
            text = entry.get<std::string>();
        } else if (entry.is_number()) {
            // Decoded JSON numbers are floating point: a whole one is a code.
            const double d = entry.get<double>();
            // The bound keeps the cast within int64_t. The number 503 becomes "503" and takes the
            // same path as a text; a fraction leaves text empty.
            if (std::floor(d) == d && std::abs(d) < 1e6) {
                text = std::to_string(static_cast<int64_t>(d));
            }
        }
        if (util::EqualFold(text, kNetwork)) {
            policy.network = true;
            continue;
        }
        auto range = ParseStatusRange(text);
        if (!range) {
            return Fail(fmt::format(kMsgOnEntry, name, i, shown(entry)));
        }
        policy.statuses.push_back(*range);
    }
    return {};
}

// Handles one member and writes to policy only the fields that member governs. Names match in any
// case, but error texts use the documented spelling. An unknown name is an error, so a misspelt
// member can't silently leave a default in force.
Result<void> parseMember(std::string_view member,
                         const util::json::Value& value,
                         std::string_view name,
                         RetryPolicy& policy) {
    if (util::EqualFold(member, "on")) {
        return parseOn(value, name, policy);
    }
    if (util::EqualFold(member, "attempts")) {
        auto d = numberOf(value);
        constexpr auto kMost = std::numeric_limits<int32_t>::max();
        // No separate finiteness test is needed: NaN differs from its own floor and infinity
        // exceeds kMost. The range check has to precede the narrowing cast.
        if (!d || std::floor(*d) != *d || *d < 1 || *d > kMost) {
            return Fail(fmt::format(kMsgAttempts, name, kMost, shown(value)));
        }
        policy.attempts = static_cast<int32_t>(*d);
        return {};
    }
    if (util::EqualFold(member, "backOff") || util::EqualFold(member, "maxBackOff")) {
        const bool max = util::EqualFold(member, "maxBackOff");
        auto d = memberDuration(value, name, max ? "maxBackOff" : "backOff");
        if (!d) {
            return Fail(d.error());
        }
        (max ? policy.max_back_off : policy.back_off) = *d;
        return {};
    }
    if (util::EqualFold(member, "multiplier")) {
        auto d = numberOf(value);
        // With a multiplier of at least 1 the back-off never shrinks from one attempt to the next.
        if (!d || !std::isfinite(*d) || *d < 1 || *d > kMaxMultiplier) {
            return Fail(fmt::format(kMsgMultiplier, name, shown(value)));
        }
        policy.multiplier = *d;
        return {};
    }
    if (util::EqualFold(member, "jitter")) {
        if (value.is_boolean()) {
            policy.jitter = value.get<bool>();
            return {};
        }
        // Text is accepted besides a JSON boolean for the same reason as in numberOf; other texts,
        // such as "yes" or "1", are refused.
        if (value.is_string() && (util::EqualFold(value.get_ref<const std::string&>(), "true") ||
                                  util::EqualFold(value.get_ref<const std::string&>(), "false"))) {
            policy.jitter = util::EqualFold(value.get_ref<const std::string&>(), "true");
            return {};
        }
        return Fail(fmt::format(kMsgJitter, name, shown(value)));
    }
    return Fail(fmt::format(kMsgUnknownMember, name, util::QuotedText(member)));
}

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

std::optional<int> monthOf(std::string_view text) {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (util::EqualFold(text, kMonths[i])) {
            return static_cast<int>(i) + 1;
        }
    }
    return std::nullopt;
}

// The digit limit keeps n from overflowing, as callers ask for four digits at most.
std::optional<int> smallNumber(std::string_view text, std::size_t most_digits) {
    if (!allDigits(text) || text.size() > most_digits) {
        return std::nullopt;
    }
    int n = 0;
    for (char c : text) {
        n = n * 10 + (c - '0');
    }
    return n;
}

// Days since 1970-01-01 of a civil date.
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. For 1994-11-06: era 4, yoe 394, doy 250, doe 144155, and 584388 + 144155
    // - 719468 gives day 9075.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// "08:49:37" as seconds of the day.
std::optional<int64_t> clockOf(std::string_view text) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') {
        return std::nullopt;
    }
    auto h = smallNumber(text.substr(0, 2), 2);
    auto m = smallNumber(text.substr(3, 2), 2);
    auto s = smallNumber(text.substr(6, 2), 2);
    // Second 60 is allowed for leap seconds; it counts as the first second of the next minute.
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) {
        return std::nullopt;
    }
    return int64_t{*h} * 3600 + *m * 60 + *s;
}

// The three date forms HTTP allows, as seconds since the epoch:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994".
std::optional<int64_t> httpDate(std::string_view value) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // Treating commas and hyphens as gaps makes the first two forms split into the same six words,
    // and a run of gaps counts as one, which absorbs asctime's double space before a one-digit
    // day.
    auto is_gap = [](char c) { return c == ' ' || c == ',' || c == '-' || c == '\t'; };
    while (i < value.size()) {
        while (i < value.size() && is_gap(value[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < value.size() && !is_gap(value[i])) {
            ++i;
        }
        if (i > start) {
            words.push_back(value.substr(start, i - start));
        }
    }
    std::optional<int> day;
    std::optional<int> month;
    std::optional<int> year;
    std::optional<int64_t> clock;
    // The word count tells the forms apart: six words put the day before the month and must end in
    // GMT, five are asctime's order with the year last and no zone. The weekday in words[0] is not
    // checked.
    if (words.size() == 6 && util::EqualFold(words[5], "GMT")) {
        day = smallNumber(words[1], 2);
        month = monthOf(words[2]);
        // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
        if (words[3].size() == 2) {
            year = smallNumber(words[3], 2);
            if (year) {
                *year += *year < 70 ? 2000 : 1900;
            }
        } else {
            year = smallNumber(words[3], 4);
        }
        clock = clockOf(words[4]);
    } else if (words.size() == 5) {
        month = monthOf(words[1]);
        day = smallNumber(words[2], 2);
        clock = clockOf(words[3]);
        year = smallNumber(words[4], 4);
    }
    if (!day || !month || !year || !clock || *day < 1 || *day > 31) {
        return std::nullopt;
    }
    return daysFromCivil(*year, *month, *day) * 86400 + *clock;
}

}  // namespace

Result<std::optional<std::chrono::milliseconds>> ParseCallTimeout(const util::json::Value& value,
                                                                  std::string_view name) {
    // Absent is a success holding an empty optional, so callers must test the Result first and the
    // optional second.
    if (value.is_null()) {
        return std::optional<std::chrono::milliseconds>();
    }
    auto d = durationOf(value);
    if (!d) {
        return Fail(fmt::format(kMsgTimeoutForm, name, shown(value)));
    }
    if (d->count() < 1 || *d > kMaxCallTimeout) {
        return Fail(fmt::format(kMsgTimeoutRange, name, kMaxCallTimeout.count(), shown(value)));
    }
    return std::optional(*d);
}

Result<std::optional<RetryPolicy>> ParseRetryPolicy(const util::json::Value& value,
                                                    std::string_view name) {
    if (value.is_null()) {
        return std::optional<RetryPolicy>();
    }
    if (!value.is_object()) {
        return Fail(fmt::format(kMsgNotObject, name, shown(value)));
    }
    RetryPolicy policy;
    // RetryPolicy's own statuses start empty, so the default codes are set here, before the
    // members are read and `on` can replace them.
    policy.statuses = {{500, 599}, {429, 429}, {408, 408}};
    for (const auto& [member, member_value] : value.items()) {
        // A null member counts as absent and keeps its default. This comes before the name check,
        // so a null under an unknown name passes too.
        if (member_value.is_null()) {
            continue;
        }
        if (auto parsed = parseMember(member, member_value, name, policy); !parsed) {
            return Fail(parsed.error());
        }
    }
    return std::optional(std::move(policy));
}

bool RetriesOn(const RetryPolicy& policy, const CallFailure& failure) {
    // Status 0 is decided by the network flag alone and isn't compared with the ranges.
    if (failure.status == 0) {
        return policy.network;
    }
    return std::any_of(policy.statuses.begin(), policy.statuses.end(), [&](const StatusRange& r) {
        return failure.status >= r.low && failure.status <= r.high;
    });
}

// With the default policy and no jitter, attempt 1 waits 1000 ms, attempt 3 waits 4000 ms and
// attempt 9 waits 256000 ms; attempt 10 would reach 512000 ms and is cut to the cap of 300000 ms.
std::chrono::milliseconds BackOffFor(const RetryPolicy& policy, int64_t attempt, double draw) {
    const double cap = static_cast<double>(policy.max_back_off.count());
    const double exponent = static_cast<double>(std::max<int64_t>(attempt, 1) - 1);
    double full =
        static_cast<double>(policy.back_off.count()) * std::pow(policy.multiplier, exponent);
    // std::pow overflows to infinity for large attempts, which has to be replaced before llround,
    // whose result would otherwise be unspecified.
    if (!std::isfinite(full) || full > cap) {
        full = cap;
    }
    if (policy.jitter) {
        // Jitter is applied after the cap, so jobs that have all reached the cap still spread out,
        // between 150000 and 300000 ms by default. A draw of 0.5 turns 4000 ms into 3000 ms.
        full *= 0.5 + 0.5 * std::clamp(draw, 0.0, 1.0);
    }
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(full)));
}

std::optional<std::chrono::milliseconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
    const auto text = util::TrimSpace(value);
    if (allDigits(text)) {
        int64_t seconds = 0;
        for (char c : text) {
            // Clamping at every digit means the product never exceeds ten times the cap, so a
            // digit string of any length can't overflow.
            seconds = std::min(seconds * 10 + (c - '0'), kMaxRetryAfterSeconds);
        }
        return std::chrono::seconds(seconds);
    }
    auto at = httpDate(text);
    if (!at) {
        return std::nullopt;
    }
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const int64_t delay = *at * 1000 - now_ms;
    return std::chrono::milliseconds(std::clamp<int64_t>(delay, 0, kMaxRetryAfterSeconds * 1000));
}

flow::FailPlan PlanFailure(const RetryPolicy& policy,
                           const CallFailure& failure,
                           int32_t retries_left,
                           double draw) {
    flow::FailPlan plan;
    if (!RetriesOn(policy, failure)) {
        return plan;  // the engine raises an incident rather than repeat a call that cannot work
    }
    // The count never goes below zero, even when the job arrives with no retries left.
    plan.retries = retries_left > 0 ? retries_left - 1 : 0;
    // With attempts 3, a job with 3 retries left is at attempt 1 and one with 1 left is at attempt
    // 3. A job holding more retries than the policy's attempts would give zero or less and is
    // treated as attempt 1. The 64-bit arithmetic avoids overflow when attempts is at the int32_t
    // maximum.
    const int64_t attempt = std::max<int64_t>(int64_t{policy.attempts} - retries_left + 1, 1);
    plan.back_off = BackOffFor(policy, attempt, draw);
    if (failure.retry_after) {
        // The longer delay wins, then the cap applies: with a back-off of 1000 ms, a Retry-After
        // of 120 s gives 120000 ms, but one of 600 s gives the default cap of 300000 ms.
        plan.back_off =
            std::min(std::max(plan.back_off, *failure.retry_after), policy.max_back_off);
    }
    return plan;
}

Result<CallSettings> CallSettingsOf(const WebhookConfig& cfg, const CallPolicy& policy) {
    CallSettings settings;
    auto timeout = ParseCallTimeout(cfg.Timeout, "timeout");
    if (!timeout) {
        return Fail(timeout.error());
    }
    // The description's value replaces the service-wide one. The retry member below does so as a
    // whole: members it leaves out take RetryPolicy's defaults, not those of policy.Retry.
    settings.timeout = *timeout ? *timeout : policy.Timeout;
    auto retry = ParseRetryPolicy(cfg.Retry, "retry");
    if (!retry) {
        return Fail(retry.error());
    }
    settings.retry = *retry ? std::move(*retry) : policy.Retry;
    return settings;
}

double JitterDraw() {
    // Each thread seeds its own generator once, on its first draw, so concurrent callers need no
    // lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace kestrune::webhook
