/*
 * Converts C++ values to ordered JSON trees and JSON trees back into typed destinations, choosing
 * the branch for each type at compile time. Encoding recurses through Encode, asking IsEmptyValue
 * about fields flagged to be dropped when empty. Decoding builds a fresh Decoder, walks the tree
 * once and then calls Finish for the outcome, so an error does not undo what was already written
 * to the destination. Record types plug in through their Fields specialization, whose Visit lists
 * the fields for both directions. CopyByJson joins the two directions through JSON text.
 */
#pragma once

// Template part of the codec: record encoding, decoding into typed destinations, CopyByJson.
// Included at the end of util/json.h only.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace kestrune::util::json {

namespace detail {

inline constexpr std::string_view kMsgDstNil = "dst cannot be nil";
inline constexpr std::string_view kMsgSrcNil = "src cannot be nil";
inline constexpr std::string_view kMsgMarshalSrc = "unable to marshal src";
inline constexpr std::string_view kMsgUnmarshalDst = "unable to unmarshal into dst";

// The double that prints like the float's shortest form (0.1f -> 0.1, not 0.10000000149011612).
double ShortestFloat32(float value);

// Depends on T, so a static_assert using it fires when its branch is instantiated for an
// unsupported type. A plain false there could be rejected as soon as the template is parsed.
template <class T>
inline constexpr bool kAlwaysFalse = false;

// This trait and the two after it match unqualified types. Their users deduce T from a const T& or
// T& parameter, so a const field passed to Encode still matches.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
// Only the byte-ordered maps: their iteration order is the order the encoder must write.
template <class T, class A>
struct IsStringMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A>
struct IsStringMap<std::map<std::string, T, std::less<>, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsJson = std::is_same_v<T, Value> || std::is_same_v<T, OrderedValue>;

// std::string and types derived from it, string_view, C strings and literals.
template <class T>
inline constexpr bool kIsText =
    !kIsJson<T> &&
    (std::is_base_of_v<std::string, T> || std::is_same_v<T, std::string_view> ||
     std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>);

// int8_t and uint8_t are signed char and unsigned char, so they count as numbers. bool and the
// character types stay out, which also keeps T within what std::in_range accepts in the decoder.
template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// Detects an optional kGoType in Fields<T>. GoTypeName tests it before IsRecord, so a type that
// declares kGoType is reported under that name and not under kName.
template <class T, class = void>
struct HasGoType : std::false_type {};
template <class T>
struct HasGoType<T, std::void_t<decltype(Fields<T>::kGoType)>> : std::true_type {};

// The destination's type as the decoder names it in mismatch messages.
template <class T>
std::string GoTypeName() {
    if constexpr (kIsJson<T>) {
        return "interface {}";
    } else if constexpr (kIsText<T>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (kIsInteger<T>) {
        // The size suffix comes from sizeof, not from the spelling of the type: a 2-byte unsigned
        // type gives "uint16", and long gives "int64" where it has 8 bytes.
        std::string name = std::is_signed_v<T> ? "int" : "uint";
        if constexpr (sizeof(T) == 1) {
            name += "8";
        } else if constexpr (sizeof(T) == 2) {
            name += "16";
        } else if constexpr (sizeof(T) == 8) {
            name += "64";
        }
        return name;  // int and unsigned are named without a size, as the error texts expect
    } else if constexpr (std::is_same_v<T, float>) {
        return "float32";
    } else if constexpr (std::is_floating_point_v<T>) {
        return "float64";
    } else if constexpr (IsOptional<T>::value) {
        // An optional is named after its content, so a vector of optional<int> is reported as
        // "[]int".
        return GoTypeName<typename T::value_type>();
    } else if constexpr (IsVector<T>::value) {
        return "[]" + GoTypeName<typename T::value_type>();
    } else if constexpr (IsStringMap<T>::value) {
        return "map[string]" + GoTypeName<typename T::mapped_type>();
    } else if constexpr (HasGoType<T>::value) {
        return std::string(Fields<T>::kGoType);
    } else if constexpr (IsRecord<T>::value) {
        return std::string(Fields<T>::kName);
    } else {
        static_assert(kAlwaysFalse<T>, "type not supported by the JSON codec");
    }
}

// Walks a JSON value into a typed destination: a member whose kind does not fit is left as it
// was and remembered (the first one is reported), and decoding goes on with the others.
template <class J>
class Decoder {
public:
    // Null is settled first, so the branches below see a real value. Containers and optionals call
    // back into this method for their contents, which is how one err_ and one path_ serve the
    // whole tree. A Decoder keeps its first error for good, so each top-level decode needs a new
    // one.
    template <class T>
    void Decode(const J& v, T& dst) {
        // Null empties JSON values, optionals, lists and maps, but leaves text, numbers, booleans
        // and records untouched. An int holding 5 that meets null is still 5, and no error is
        // recorded.
        if (v.is_null()) {
            if constexpr (kIsJson<T>) {
                dst = T();
            } else if constexpr (IsOptional<T>::value) {
                dst.reset();
            } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
                dst.clear();
            }
            return;
        }
        if constexpr (kIsJson<T>) {
            dst = T(v);
        } else if constexpr (IsOptional<T>::value) {
            // An optional that already holds a value is decoded in place, so members of a held
            // record that the JSON does not mention keep their values.
            if (!dst) {
                dst.emplace();
            }
            Decode(v, *dst);
        } else if constexpr (kIsText<T>) {
            static_assert(std::is_base_of_v<std::string, T>, "decoding needs an owning string");
            if (!v.is_string()) {
                mismatch<T>(kind(v));
                return;
            }
            // Assigns the string base part, because a type derived from std::string need not
            // accept assignment from a plain string.
            static_cast<std::string&>(dst) = v.template get_ref<const std::string&>();
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) {
                mismatch<T>(kind(v));
                return;
            }
            dst = v.template get<bool>();
        } else if constexpr (kIsInteger<T>) {
            integer(v, dst);
        } else if constexpr (std::is_floating_point_v<T>) {
            floating(v, dst);
        } else if constexpr (IsVector<T>::value) {
            list(v, dst);
        } else if constexpr (IsStringMap<T>::value) {
            if (!v.is_object()) {
                mismatch<T>(kind(v));
                return;
            }
            // Maps merge: keys absent from the JSON stay in dst. Each value is decoded into a
            // fresh element, so an existing entry is replaced whole rather than merged member by
            // member. With dst {a:1, b:2} and input {"b":3}, the result is {a:1, b:3}.
            for (auto it = v.begin(); it != v.end(); ++it) {
                typename T::mapped_type element{};
                Decode(it.value(), element);
                dst.insert_or_assign(it.key(), std::move(element));
            }
        } else if constexpr (IsRecord<T>::value) {
            record(v, dst);
        } else {
            static_assert(kAlwaysFalse<T>, "type not supported by the JSON codec");
        }
    }

    // Call after Decode. Success means that no mismatch was recorded; on failure dst already holds
    // the members that did fit.
    Result<void> Finish() {
        if (err_) {
            return Fail(*err_);
        }
        return {};
    }

private:
    // Names the kind of value for the mismatch text. Null does not get here, since Decode returns
    // early for it; the default branch serves strings and also binary values.
    static std::string kind(const J& v) {
        switch (v.type()) {
            case nlohmann::detail::value_t::boolean:
                return "bool";
            case nlohmann::detail::value_t::number_integer:
            case nlohmann::detail::value_t::number_unsigned:
            case nlohmann::detail::value_t::number_float:
                return "number";
            case nlohmann::detail::value_t::array:
                return "array";
            case nlohmann::detail::value_t::object:
                return "object";
            default:
                return "string";
        }
    }

    template <class T>
    void mismatch(const std::string& what) {
        // Keeps the first mismatch, and spares later ones the cost of building a text that nobody
        // would see.
        if (err_) {
            return;
        }
        std::string text = "json: cannot unmarshal " + what + " into Go ";
        // The text pairs the innermost record's name with the full member path. If field "a" of
        // the outer record holds a record named Inner whose int field "b" receives a string, the
        // result reads "json: cannot unmarshal string into Go struct field Inner.a.b of type int".
        // List positions and map keys are not part of the path. Outside a record it says "Go
        // value" instead.
        if (!struct_.empty() || !path_.empty()) {
            text.append("struct field ").append(struct_).append(".");
            for (size_t i = 0; i < path_.size(); ++i) {
                if (i > 0) {
                    text.push_back('.');
                }
                text.append(path_[i]);
            }
        } else {
            text.append("value");
        }
        text.append(" of type ").append(GoTypeName<T>());
        err_ = Error(std::move(text));
    }

    // Reads the number in the widest form that JSON stores it in, then narrows it through take. A
    // number that does not fit leaves dst unchanged and is quoted in the error: 300 for a uint8_t
    // gives "number 300".
    template <class T>
    void integer(const J& v, T& dst) {
        if (!v.is_number()) {
            mismatch<T>(kind(v));
            return;
        }
        std::string text;
        bool ok = false;
        auto take = [&](auto n) {
            // in_range compares by mathematical value across signedness, so -1 is refused for an
            // unsigned destination instead of wrapping to a huge number.
            if (std::in_range<T>(n)) {
                dst = static_cast<T>(n);
                ok = true;
            }
        };
        if (v.is_number_unsigned()) {
            auto n = v.template get<uint64_t>();
            text = std::to_string(n);
            take(n);
        } else if (v.is_number_integer()) {
            auto n = v.template get<int64_t>();
            text = std::to_string(n);
            take(n);
        } else {
            auto d = v.template get<double>();
            text = FormatFloat(d);
            // Only whole numbers inside the 64-bit ranges; a fraction is a mismatch.
            if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
                d < 18446744073709551616.0) {
                // Negative values need the signed cast. The others go through uint64_t, which also
                // covers the range from 2^63 up that int64_t cannot hold; take then checks the
                // real destination type.
                if (d < 0) {
                    take(static_cast<int64_t>(d));
                } else {
                    take(static_cast<uint64_t>(d));
                }
            }
        }
        if (!ok) {
            mismatch<T>("number " + text);
        }
    }

    template <class T>
    void floating(const J& v, T& dst) {
        if (!v.is_number()) {
            mismatch<T>(kind(v));
            return;
        }
        auto d = v.template get<double>();
        // Narrowing a double beyond float's range is undefined, so the limit is tested before the
        // cast: 1e39 is refused for a float (maximum about 3.4e38) but accepted for a double.
        // Integer JSON numbers are accepted here too.
        if (std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
            mismatch<T>("number " + FormatFloat(d));
            return;
        }
        dst = static_cast<T>(d);
    }

    // Decodes over the elements already present, grows the vector as needed and finally drops the
    // surplus. An element that is null or mismatched therefore keeps its old content if it is a
    // scalar: {1, 2, 3} with input [7, null] becomes {7, 2}.
    template <class T>
    void list(const J& v, T& dst) {
        using Element = typename T::value_type;
        if (!v.is_array()) {
            mismatch<T>(kind(v));
            return;
        }
        size_t i = 0;
        for (const auto& e : v) {
            if (i >= dst.size()) {
                dst.emplace_back();
            }
            if constexpr (std::is_same_v<Element, bool>) {
                bool b = dst[i];  // std::vector<bool> hands out proxies
                Decode(e, b);
                dst[i] = b;
            } else {
                Decode(e, dst[i]);
            }
            ++i;
        }
        // i is now the number of JSON elements, and dst has at least that many, so the range is
        // valid; it is empty when nothing is left over.
        dst.erase(dst.begin() + static_cast<std::ptrdiff_t>(i), dst.end());
    }

    template <class T>
    void record(const J& v, T& dst) {
        if (!v.is_object()) {
            mismatch<T>(kind(v));
            return;
        }
        // Driven by the JSON members, not by the fields: a field without a member keeps its value,
        // and a member without a field is ignored.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& key = it.key();
            const J& member = it.value();
            bool found = false;
            // An exact name wins over one that differs in case, which is why the fields are
            // visited twice. With fields "id" and "ID", the key "ID" reaches the second one,
            // although a single case-blind pass would have stopped at the first. The found flag
            // limits each key to one field.
            Fields<T>::Visit(
                [&](std::string_view name, auto& field, unsigned = kNone) {
                    if (!found && name == key) {
                        found = true;
                        // this-> is required: the lambda's parameter is also called field and
                        // hides the method.
                        this->field<T>(name, member, field);
                    }
                },
                dst);
            if (found) {
                continue;
            }
            Fields<T>::Visit(
                [&](std::string_view name, auto& field, unsigned = kNone) {
                    if (!found && equalFold(name, key)) {
                        found = true;
                        this->field<T>(name, member, field);
                    }
                },
                dst);
        }
    }

    // Keeps struct_ and path_ in step with the recursion. Both are put back afterwards, so a
    // mismatch in a sibling that follows a nested record names the outer record again.
    template <class T, class F>
    void field(std::string_view name, const J& member, F& dst) {
        std::string_view outer = struct_;
        struct_ = Fields<T>::kName;
        path_.push_back(name);
        Decode(member, dst);
        path_.pop_back();
        struct_ = outer;
    }

    // Folds ASCII letters only, so "userId" matches "USERID", while bytes of non-ASCII characters
    // must be identical.
    static bool equalFold(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); ++i) {
            char x = a[i];
            char y = b[i];
            x = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
            y = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
            if (x != y) {
                return false;
            }
        }
        return true;
    }

    std::optional<Error> err_;
    // These views are not copies: the record names and the field names given by Visit must stay
    // alive while the member is decoded. mismatch copies them into its text at once.
    std::string_view struct_;             // record holding the member being decoded
    std::vector<std::string_view> path_;  // member names from the outermost record
};

}  // namespace detail

// GCC 12 with sanitizers flags the value of an empty std::optional as maybe-uninitialized
// although that branch never reads it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Builds the tree by value and recurses into optionals, containers and records. Object members
// come out in map order or in the order in which Visit names the fields, so reordering the calls
// in a Visit changes the output.
template <class T>
OrderedValue Encode(const T& value) {
    if constexpr (std::is_same_v<T, OrderedValue>) {
        return value;
    } else if constexpr (std::is_same_v<T, Value>) {
        return OrderedValue(value);
    } else if constexpr (detail::kIsText<T>) {
        return OrderedValue(std::string(value));
    } else if constexpr (std::is_array_v<T>) {
        static_assert(std::is_same_v<std::remove_extent_t<T>, char>, "only text arrays encode");
        return OrderedValue(std::string(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        return OrderedValue(value);
    } else if constexpr (detail::kIsInteger<T>) {
        // Widening by signedness keeps large unsigned values intact; a uint64_t above 2^63 - 1
        // would turn negative if it went through int64_t.
        if constexpr (std::is_signed_v<T>) {
            return OrderedValue(static_cast<int64_t>(value));
        } else {
            return OrderedValue(static_cast<uint64_t>(value));
        }
    } else if constexpr (std::is_same_v<T, float>) {
        return OrderedValue(detail::ShortestFloat32(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return OrderedValue(static_cast<double>(value));
    } else if constexpr (detail::IsOptional<T>::value) {
        if (!value.has_value()) {
            return OrderedValue(nullptr);
        }
        return Encode(*value);
    } else if constexpr (detail::IsVector<T>::value) {
        OrderedValue out = OrderedValue::array();
        for (const auto& element : value) {
            out.push_back(Encode(element));
        }
        return out;
    } else if constexpr (detail::IsStringMap<T>::value) {
        OrderedValue out = OrderedValue::object();
        // Keys are unique and already sorted: append without the ordered map's lookups.
        auto& members = static_cast<typename OrderedValue::object_t::Container&>(
            out.template get_ref<OrderedValue::object_t&>());
        members.reserve(value.size());
        for (const auto& [key, element] : value) {
            members.emplace_back(key, Encode(element));
        }
        return out;
    } else if constexpr (IsRecord<T>::value) {
        OrderedValue out = OrderedValue::object();
        Fields<T>::Visit(
            [&out](std::string_view name, const auto& field, unsigned flags = kNone) {
                if ((flags & kOmitEmpty) != 0 && IsEmptyValue(field)) {
                    return;
                }
                out[std::string(name)] = Encode(field);
            },
            value);
        return out;
    } else {
        static_assert(detail::kAlwaysFalse<T>, "type not supported by the JSON codec");
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Decides what kOmitEmpty drops. A plain int of 0 is empty, but an optional<int> holding 0 is not,
// so optional is the way to have a zero written for such a field.
template <class T>
bool IsEmptyValue(const T& value) {
    if constexpr (detail::kIsJson<T>) {
        return value.is_null();  // an interface value: empty only when nil
    } else if constexpr (detail::IsOptional<T>::value) {
        using Inner = typename T::value_type;
        if (!value) {
            return true;
        }
        // An optional list or map is empty when absent or without elements; any other optional
        // is empty only when absent.
        if constexpr (detail::IsVector<Inner>::value || detail::IsStringMap<Inner>::value) {
            return value->empty();
        } else {
            return false;
        }
    } else if constexpr (detail::kIsText<T>) {
        return std::string_view(value).empty();
    } else if constexpr (std::is_same_v<T, bool>) {
        return !value;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value == 0;
    } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
        return value.empty();
    } else {
        return false;  // records are never empty
    }
}

template <class T>
Result<void> Decode(const Value& value, T& dst) {
    detail::Decoder<Value> decoder;
    decoder.Decode(value, dst);
    return decoder.Finish();
}

// Same steps for the ordered tree. Its members arrive in insertion order rather than key order,
// which can change which mismatch is reported: with {"b":"x","a":"y"} and two int fields, this
// overload names b and the other names a.
template <class T>
Result<void> Decode(const OrderedValue& value, T& dst) {
    detail::Decoder<OrderedValue> decoder;
    decoder.Decode(value, dst);
    return decoder.Finish();
}

// Copies between unrelated types by matching JSON names, so neither type needs to know the other.
// dst is checked first: two null pointers give the dst message. The prefix on other errors tells
// which half failed.
template <class D, class S>
Result<void> CopyByJson(D* dst, const S* src) {
    if (dst == nullptr) {
        return Fail(std::string(detail::kMsgDstNil));
    }
    if (src == nullptr) {
        return Fail(std::string(detail::kMsgSrcNil));
    }
    auto text = Marshal(*src);
    if (!text) {
        return Wrap(detail::kMsgMarshalSrc, ": ", text.error());
    }
    if (auto ok = Unmarshal(*text, *dst); !ok) {
        return Wrap(detail::kMsgUnmarshalDst, ": ", ok.error());
    }
    return {};
}

}  // namespace kestrune::util::json
