#pragma once

// The process-wide JSON codec. Every JSON text the service writes for peers, answers or logs goes
// through it: object keys of maps in ascending byte order, record members in declaration order,
// "<", ">", "&" (and U+2028/U+2029) escaped, floats in shortest round-trip form, numbers decoded
// into untyped values as doubles, record members matched exactly first and then ignoring case.
// Stateless and thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace kestrune::util::json {

// Untyped value: objects are std::map, so they always come out sorted by key.
using Value = nlohmann::json;
// Encoded record: members keep the order they were added in (declaration order).
using OrderedValue = nlohmann::ordered_json;

// A raw JSON fragment carried inside a value; validated, compacted and HTML-escaped when encoded.
// An empty text is an unset fragment and is written as null. Other binary values are written as
// base64 text.
OrderedValue Raw(std::string text);

Result<std::string> Marshal(const Value& value);
Result<std::string> Marshal(const OrderedValue& value);
Result<std::string> MarshalIndent(const Value& value,
                                  std::string_view prefix,
                                  std::string_view indent);
Result<std::string> MarshalIndent(const OrderedValue& value,
                                  std::string_view prefix,
                                  std::string_view indent);

// Appends s as a JSON string literal with the codec's escapes.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the JSON text of value to out, as Marshal writes it; on an error out holds a part.
Result<void> MarshalAppend(std::string& out, const Value& value);

// The exponent of a float written in exponent notation (below 1e-6 and from 1e21 on): with as
// few digits as it needs (1e-7, 1e+21), or with at least two (1e-07, 1e+21).
enum class ExponentDigits { kShortest, kAtLeastTwo };
// A double as the codec writes it: 1, 0.5, 1e+21, 1e-7 (1e-07 with kAtLeastTwo).
std::string FormatFloat(double value, ExponentDigits digits = ExponentDigits::kShortest);
// As Marshal, with the exponent style of floats chosen: the job's variables document writes
// at least two exponent digits, every other JSON text the shortest exponent.
Result<std::string> Marshal(const Value& value, ExponentDigits digits);

// Parses JSON text into an untyped value; every number becomes a double. Syntax errors carry the
// decoder's messages, e.g. "invalid character 'a' looking for beginning of value" or
// "unexpected end of JSON input".
Result<Value> Parse(std::string_view text);
// As Parse, but objects keep the members in the order of the text (what Unmarshal decodes from, so
// that members are applied in text order).
Result<OrderedValue> ParseOrdered(std::string_view text);

// Records -----------------------------------------------------------------------------------------
//
// A record is made encodable and decodable by specialising Fields<T>:
//
//   template <> struct Fields<AuthToken> {
//       static constexpr std::string_view kName = "AuthToken";
//       template <class V, class R> static void Visit(V&& v, R& r) {
//           v("tokenType", r.TokenType);
//           v("expiresAt", r.ExpiresAt);
//           v("params", r.Params, kOmitEmpty);
//       }
//   };
//
// R is T or const T. The same table serves the codec and the configuration loader.
// Optionally `static constexpr std::string_view kGoType = "auth.AuthToken";` names the record's
// type in decoding errors ("of type auth.AuthToken"); kName is used when it is missing.

template <class T>
struct Fields;

enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1 };

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Fields<T>::kName)>> : std::true_type {};

// Encoding of any supported C++ value: std::string, bool, integers, double, Value, OrderedValue,
// std::optional<T> (absent -> null), std::vector<T>, std::map<std::string, T>, records.
template <class T>
OrderedValue Encode(const T& value);

template <class T>
// The omitempty test: false, 0, "", an empty list or map, an absent optional or a null value.
bool IsEmptyValue(const T& value);

template <class T>
Result<std::string> Marshal(const T& value) {
    return Marshal(Encode(value));
}

template <class T>
Result<std::string> MarshalIndent(const T& value,
                                  std::string_view prefix,
                                  std::string_view indent) {
    return MarshalIndent(Encode(value), prefix, indent);
}

// Decoding into a typed destination. A member whose JSON kind does not fit makes decoding fail with
// "json: cannot unmarshal <kind> into Go struct field <Record>.<member> of type <type>"; decoding
// goes on with the other members first, so the destination may be partly filled. JSON null leaves
// strings, numbers, booleans and records unchanged and empties optionals, lists, maps and values.
// Lists are decoded into their existing elements
// and cut to the JSON length; map members are decoded into fresh elements, other keys are kept.
template <class T>
Result<void> Decode(const Value& value, T& dst);
template <class T>
Result<void> Decode(const OrderedValue& value, T& dst);

template <class T>
Result<void> Unmarshal(std::string_view text, T& dst) {
    auto parsed = ParseOrdered(text);
    if (!parsed) {
        return Fail(parsed.error());
    }
    return Decode(*parsed, dst);
}

// Copies src into dst through the codec: members dst has no field for are dropped, fields the
// source does not mention keep their values. Errors: "dst cannot be nil", "src cannot be nil",
// "unable to marshal src: %s", "unable to unmarshal into dst: %s".
template <class D, class S>
Result<void> CopyByJson(D* dst, const S* src);

}  // namespace kestrune::util::json

#include "util/json_impl.h"  // IWYU pragma: keep
