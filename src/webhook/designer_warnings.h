#pragma once

// What the designer preview warns about in a description: slips that a job passes over without a
// word show before the description is used. Members the decoder ignores, script placeholders
// that are never run, and paramList names the answer lacks. Jobs never compute these. Pure
// functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace kestrune::webhook {

// The known name closest to name by edit distance (letter case aside, a swap of two neighbours
// counting once), when it is close: at most a third of the known name's length apart (at least 1,
// at most 3). Empty when none is close; the first of equally close names.
std::string ClosestName(std::string_view name, const std::vector<std::string_view>& known);

// One text per member that decoding the description passes over, nested records (paramList and
// errorMapping entries) included, each with its closest known name when one is close:
// `unknown member "urll" ignored; did you mean "url"?`,
// `unknown member "paramList[0].nmae" ignored; did you mean "name"?`. A description that is not
// an object gives none: decoding it fails instead.
std::vector<std::string> IgnoredMemberWarnings(const util::json::Value& description);

// One text per script placeholder in the description's strings that holds no variable
// placeholder, so it is not run and its inner text is used as it is:
// `script placeholder "{#1+1#}" holds no variable placeholder: it is not run and stays "1+1"`.
std::vector<std::string> ScriptWarnings(const util::json::Value& description);

// `paramList name "a.c" is not in the answer; its output is null`, ending in
// `; did you mean "a.b"?` when closest is not empty.
std::string MissingParamWarning(std::string_view name, std::string_view closest);

}  // namespace kestrune::webhook
