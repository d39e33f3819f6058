#pragma once

// Dot-notation queries over JSON text: "a.b", "list.0", "list.#" (length), "a\.b" (a literal
// dot), "na*e" / "n?me" (wildcards, first matching member), "#project" (a member whose name
// begins with "#"). The document is scanned, not parsed: a query walks only the members on its
// way and returns the raw slice it finds, so one large variables document can be searched many
// times per job. Pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "util/json.h"

namespace kestrune::flow {

enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kJSON };

// What a query found: the kind and the raw JSON text of the value. A missing value has kind
// null and empty raw text; a member holding JSON null exists (raw "null").
struct Lookup {
    Kind kind = Kind::kNull;
    std::string raw;

    bool Exists() const { return kind != Kind::kNull || !raw.empty(); }

    // The decoded value: null, boolean, number as double, string, object or list.
    util::json::Value Value() const;
    // The text form: "" for null or missing, "true"/"false", a number as written when it is
    // digits only (optional leading minus) and otherwise in shortest fixed notation, a string
    // unescaped, an object or list as its raw JSON text.
    std::string Text() const;

    // A string-kind result holding s.
    static Lookup String(std::string_view s);
};

// Looks path up in the JSON text json; a missing path or malformed text gives a non-existing
// result.
Lookup Get(std::string_view json, std::string_view path);

}  // namespace kestrune::flow
