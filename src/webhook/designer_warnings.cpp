/*
 * Turns slips in a webhook description into warning texts. Unknown members are found by walking
 * the JSON beside the record types: checkRecord compares the names at one level with the fields
 * that Fields<T>::Visit reports, and checkMember goes down into nested records, lists and maps.
 * Script placeholders are found by a second walk that ignores the types and looks at each string
 * value. The missing-parameter text is only formatted here, from a name and a suggestion the
 * caller already has. Both walks append to one vector passed down by reference, so warnings come
 * out in walk order.
 */
#include "webhook/designer_warnings.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "flow/script.h"
#include "flow/variable.h"
#include "util/text.h"
#include "webhook/param.h"

namespace kestrune::webhook {
namespace {

using util::json::Value;

// These texts go through fmt::runtime, so a {} without an argument compiles and throws only when
// the warning is made. Arguments fill the places in order.
constexpr std::string_view kMsgIgnored = "unknown member {} ignored";
constexpr std::string_view kMsgDidYouMean = "; did you mean {}?";
constexpr std::string_view kMsgScript =
    "script placeholder {} holds no variable placeholder: it is not run and stays {}";
constexpr std::string_view kMsgMissingParam =
    "paramList name {} is not in the answer; its "
    "output is null";

// The most edits a suggestion may be away.
constexpr std::size_t kMaxDistance = 3;

std::string quotedName(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Changes ASCII letters only. Bytes of a UTF-8 letter pass unchanged, and distance counts bytes,
// so one such letter can cost more than one edit.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Edits (insert, delete, replace, swap of neighbours) from a to b, letter case aside; anything
// above limit is reported as limit + 1.
std::size_t distance(std::string_view a, std::string_view b, std::size_t limit) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // Each edit changes the length by at most one, so the difference in length alone can rule a
    // pair out before the table is allocated.
    if ((n > m ? n - m : m - n) > limit) {
        return limit + 1;
    }
    // Three rows of the table: two back, one back, this one.
    std::vector<std::size_t> before(m + 1);
    std::vector<std::size_t> previous(m + 1);
    std::vector<std::size_t> current(m + 1);
    for (std::size_t j = 0; j <= m; ++j) {
        // Row 0: building the first j characters of b from nothing takes j inserts.
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        current[0] = i;
        std::size_t row_min = current[0];
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // A swap continues from two rows and two columns back, hence the test on i and j. It
            // makes "nmae" one edit from "name", where replacing letters would take two.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
            row_min = std::min(row_min, current[j]);
        }
        // Later rows cannot come back under the limit: a step from this row never lowers the
        // value, and a swap reaching past it starts from at least limit and adds 1.
        if (row_min > limit) {
            return limit + 1;
        }
        // Rotates the rows without copying: before becomes row i - 1, previous becomes row i, and
        // current gets the oldest storage, which the next pass overwrites.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return std::min(previous[m], limit + 1);
}

template <class T>
struct Unwrapped {
    using type = T;
};
// Recursive, so an optional list of optional records still leads to the record type.
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = typename Unwrapped<T>::type;
};

template <class T>
struct ListOf {
    using element = void;
};
template <class T>
struct ListOf<std::vector<T>> {
    using element = typename Unwrapped<T>::type;
};

template <class T>
struct MapOf {
    using element = void;
};
template <class T>
struct MapOf<std::map<std::string, T>> {
    using element = typename Unwrapped<T>::type;
};

template <class T>
constexpr bool kIsRecord = util::json::IsRecord<T>::value;

template <class T>
void checkRecord(const Value& value, const std::string& prefix, std::vector<std::string>& out);

// A member's value, checked as the record, list of records or map of records its field holds.
template <class F>
void checkMember(const Value& value, const std::string& path, std::vector<std::string>& out) {
    using T = typename Unwrapped<F>::type;
    // Chosen at compile time by the field's type; a field that holds no records matches no branch,
    // and its value is not looked into.
    if constexpr (kIsRecord<T>) {
        checkRecord<T>(value, path + ".", out);
    } else if constexpr (kIsRecord<typename ListOf<T>::element>) {
        if (value.is_array()) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                checkRecord<typename ListOf<T>::element>(
                    value[i], path + "[" + std::to_string(i) + "].", out);
            }
        }
    } else if constexpr (kIsRecord<typename MapOf<T>::element>) {
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                checkRecord<typename MapOf<T>::element>(it.value(), path + "." + it.key() + ".",
                                                        out);
            }
        }
    }
}

// The members the decoder of T passes over. It takes a member whose name equals a field's, or
// else equals it letter case aside, so only members matching neither are ignored.
template <class T>
void checkRecord(const Value& value, const std::string& prefix, std::vector<std::string>& out) {
    if (!value.is_object()) {
        return;
    }
    const T blank{};
    std::vector<std::string_view> names;
    // The defaulted last parameter lets Visit call the lambda with or without flags. blank only
    // supplies the fields' types; their values are not read.
    util::json::Fields<T>::Visit([&](std::string_view name, const auto&,
                                     unsigned = util::json::kNone) { names.push_back(name); },
                                 blank);
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        auto known = std::find(names.begin(), names.end(), key);
        // An exact match goes first, so a field differing only in letter case cannot take the
        // member.
        if (known == names.end()) {
            known = std::find_if(names.begin(), names.end(),
                                 [&](std::string_view name) { return util::EqualFold(name, key); });
        }
        if (known == names.end()) {
            std::string text = fmt::format(fmt::runtime(kMsgIgnored), quotedName(prefix + key));
            if (auto closest = ClosestName(key, names); !closest.empty()) {
                text += fmt::format(fmt::runtime(kMsgDidYouMean), quotedName(closest));
            }
            out.push_back(std::move(text));
            continue;
        }
        util::json::Fields<T>::Visit(
            [&](std::string_view name, const auto& field, unsigned = util::json::kNone) {
                // Compares with the field's own name, not the key, so "PARAMLIST" still reaches
                // the paramList field, while the path keeps the description's spelling.
                if (name == *known) {
                    checkMember<std::decay_t<decltype(field)>>(it.value(), prefix + key, out);
                }
            },
            blank);
    }
}

void checkScripts(std::string_view text, std::vector<std::string>& out) {
    for (const auto* pattern : {&flow::RegScripts, &flow::RegJS}) {
        for (auto match : pattern->FindAll(text)) {
            const auto inner = pattern->Trim(match);
            if (flow::RewriteScript(inner).paths.empty()) {
                out.push_back(
                    fmt::format(fmt::runtime(kMsgScript), quotedName(match), quotedName(inner)));
            }
        }
    }
}

void walkScripts(const Value& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        checkScripts(value.get_ref<const std::string&>(), out);
    } else if (value.is_object() || value.is_array()) {
        // Iterating over an object yields its values, so placeholders in member names are not
        // looked at.
        for (const auto& member : value) {
            walkScripts(member, out);
        }
    }
}

}  // namespace

std::string ClosestName(std::string_view name, const std::vector<std::string_view>& known) {
    std::string best;
    std::size_t best_distance = kMaxDistance + 1;
    for (auto candidate : known) {
        // Short names tolerate less: "url" allows 1 edit, a name of 6 characters 2, and from 9 on
        // 3. "urll" is 1 away from "url" and is accepted.
        const std::size_t limit = std::clamp<std::size_t>(candidate.size() / 3, 1, kMaxDistance);
        const std::size_t d = distance(name, candidate, limit);
        if (d <= limit && d < best_distance) {
            best = std::string(candidate);
            best_distance = d;
        }
    }
    return best;
}

std::vector<std::string> IgnoredMemberWarnings(const Value& description) {
    std::vector<std::string> out;
    checkRecord<WebhookConfig>(description, "", out);
    return out;
}

std::vector<std::string> ScriptWarnings(const Value& description) {
    std::vector<std::string> out;
    walkScripts(description, out);
    return out;
}

std::string MissingParamWarning(std::string_view name, std::string_view closest) {
    std::string text = fmt::format(fmt::runtime(kMsgMissingParam), quotedName(name));
    if (!closest.empty()) {
        text += fmt::format(fmt::runtime(kMsgDidYouMean), quotedName(closest));
    }
    return text;
}

}  // namespace kestrune::webhook
