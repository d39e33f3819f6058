/*
 * Turns loosely typed JSON values and text into strings, booleans and range-checked integers,
 * gathering failures as messages instead of stopping at the first. The templates in the header
 * walk a record and hand its leaves to Text, Bool or Integer, while Find picks the member and Join
 * builds the key path for the messages. A conversion that fails appends to errors_ and leaves its
 * destination as it was, so decoding goes on with the next field. Finish comes last, since it
 * turns what was gathered into one result. Numbers written as text go through ParseInt or
 * ParseUint, which share one digit scanner.
 */
#include "config/decode.h"

#include "util/plain_text.h"
#include "util/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kestrune::config {

namespace {

using util::json::Value;

constexpr std::string_view kMsgSyntax = "invalid syntax";
constexpr std::string_view kMsgNumError = "strconv.{}: parsing {}: {}";
constexpr std::string_view kMsgUnconvertible =
    "'{}' expected type '{}', got unconvertible type '{}', value: '{}'";
constexpr std::string_view kMsgOverflows = "cannot parse '{}', {} overflows {}";
constexpr std::string_view kMsgDecoding = "{} error(s) decoding:\n\n{}";
constexpr std::string_view kMsgParseBool = "cannot parse '{}' as bool: {}";
constexpr std::string_view kMsgParseInt = "cannot parse '{}' as int: {}";
constexpr std::string_view kMsgParseUint = "cannot parse '{}' as uint: {}";
constexpr std::string_view kMsgExpectedMap = "'{}' expected a map, got '{}'";
constexpr std::string_view kMsgRange = "value out of range";

// The callers pass the text as they received it, sign and base prefix included, so the message
// shows the input's own spelling rather than the part that was left to scan.
Error numError(std::string_view func, std::string_view text, std::string_view reason) {
    return Error(fmt::format(fmt::runtime(kMsgNumError), func, util::QuotedText(text), reason));
}

// With an implied base, "_" may stand only between digits or right after a base prefix, and a
// number may not end with it.
bool underscoreOK(std::string_view s) {
    // The kind of the previous character: '^' at the start, '0' for a digit or a base prefix, '_'
    // for an underscore, '!' for anything else. An underscore is accepted only after '0'.
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        s.remove_prefix(1);
    }
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (util::LowerASCII(s[1]) == 'b' || util::LowerASCII(s[1]) == 'o' ||
         util::LowerASCII(s[1]) == 'x')) {
        i = 2;
        // Counting the prefix as a digit is what lets "0x_1F" pass, while "_1F" fails because
        // nothing stands before its underscore.
        saw = '0';
        hex = util::LowerASCII(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') ||
            (hex && util::LowerASCII(c) >= 'a' && util::LowerASCII(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            // Refuses a leading underscore and a doubled one: in "1__0" the second finds '_' as
            // the previous character.
            if (saw != '0') {
                return false;
            }
            saw = '_';
            continue;
        }
        if (saw == '_') {
            return false;
        }
        saw = '!';
    }
    // A trailing underscore, as in "10_", is caught only here, because the loop checks an
    // underscore against what follows it.
    return saw != '_';
}

// The digits of an unsigned number with an implied base; range errors carry the maximum.
struct UintParse {
    uint64_t value = 0;
    bool syntax_error = false;
    bool range_error = false;
};

// Scans s into at most bits bits. No sign is accepted: ParseInt strips it first, so ParseUint
// refuses "+5" as a syntax error. The scan ends at the first problem, so whichever comes first, a
// bad character or an overflow, decides the kind of error.
UintParse parseUintBase0(std::string_view s, int bits) {
    UintParse out;
    if (s.empty()) {
        out.syntax_error = true;
        return out;
    }
    const std::string_view s0 = s;
    uint64_t base = 10;
    if (s[0] == '0') {
        // A prefix counts only with at least one character after it. A bare "0x" falls to the
        // octal branch, where 'x' is no octal digit and gives a syntax error.
        if (s.size() >= 3 && util::LowerASCII(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && util::LowerASCII(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && util::LowerASCII(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // The leading zero is dropped as the octal mark, so "017" gives 15. A lone "0" leaves
            // nothing to scan and n stays 0, which is the right value.
            base = 8;
            s.remove_prefix(1);
        }
    }
    // A shift by 64 is undefined for a 64-bit type, so the full width takes all ones directly. For
    // 16 bits this is 65535.
    const uint64_t max_value = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    // The smallest n for which n * base no longer fits 64 bits. For base 10 it is
    // 1844674407370955162, and ten times that is just past the 64-bit maximum.
    const uint64_t cutoff = ~uint64_t{0} / base + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (const char c : s) {
        uint64_t digit = 0;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (util::LowerASCII(c) >= 'a' && util::LowerASCII(c) <= 'z') {
            // Letters up to 'z' get a value, 'a' being 10, and the comparison with base then
            // refuses those too large: 'f' is 15, good in base 16 and an error in base 8.
            digit = static_cast<uint64_t>(util::LowerASCII(c) - 'a' + 10);
        } else {
            out.syntax_error = true;
            return out;
        }
        if (digit >= base) {
            out.syntax_error = true;
            return out;
        }
        if (n >= cutoff) {
            out.value = max_value;
            out.range_error = true;
            return out;
        }
        n *= base;
        const uint64_t next = n + digit;
        // The product is known to fit by now, but adding the digit can still wrap, which shows as
        // next < n. The second test applies the narrower limit: with 16 bits, "65536" reaches 6553
        // * 10 + 6 and stops here.
        if (next < n || next > max_value) {
            out.value = max_value;
            out.range_error = true;
            return out;
        }
        n = next;
    }
    // The scan skips underscores wherever they stand, so their places are checked afterwards, on
    // s0, because s has lost its prefix.
    if (underscores && !underscoreOK(s0)) {
        out.syntax_error = true;
        return out;
    }
    out.value = n;
    return out;
}

// The kind names that decoding errors give for loosely typed values: string, bool, int, uint64,
// float64, slice, map ("invalid" for null).
std::string_view goKind(const Value& v) {
    switch (v.type()) {
        case Value::value_t::string:
            return "string";
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::number_integer:
            return "int";
        case Value::value_t::number_unsigned:
            return "uint64";
        case Value::value_t::number_float:
            return "float64";
        case Value::value_t::array:
            return "slice";
        case Value::value_t::object:
            return "map";
        default:
            return "invalid";
    }
}

// Names the full type for lists and maps, as the "unconvertible type" messages need; Object's
// message uses the short kind from goKind instead.
std::string_view goType(const Value& v) {
    if (v.is_array()) {
        return "[]interface {}";
    }
    if (v.is_object()) {
        return "map[string]interface {}";
    }
    return goKind(v);
}

std::string unconvertible(const std::string& path, std::string_view type, const Value& v) {
    return fmt::format(fmt::runtime(kMsgUnconvertible), path, type, goType(v),
                       util::PlainText(v, util::FloatStyle::kWide));
}

std::string overflows(const std::string& path, const Value& v, std::string_view type) {
    return fmt::format(fmt::runtime(kMsgOverflows), path,
                       util::PlainText(v, util::FloatStyle::kWide), type);
}

bool isNumber(const Value& v) {
    return v.is_number_integer() || v.is_number_unsigned() || v.is_number_float();
}

// Expects a value that passed isNumber. Each number is read in a type that keeps it apart from
// zero, so 0.5 is not cut down to 0 and Bool takes it as true.
bool isZero(const Value& v) {
    if (v.is_number_integer()) {
        return v.get<int64_t>() == 0;
    }
    if (v.is_number_unsigned()) {
        return v.get<uint64_t>() == 0;
    }
    return v.get<double>() == 0;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, int bits) {
    const auto parsed = parseUintBase0(text, bits);
    if (parsed.syntax_error) {
        return Fail(numError("ParseUint", text, kMsgSyntax));
    }
    if (parsed.range_error) {
        return Fail(numError("ParseUint", text, kMsgRange));
    }
    return parsed.value;
}

Result<int64_t> ParseInt(std::string_view text, int bits) {
    if (text.empty()) {
        return Fail(numError("ParseInt", text, kMsgSyntax));
    }
    std::string_view digits = text;
    bool negative = false;
    if (digits[0] == '+') {
        digits.remove_prefix(1);
    } else if (digits[0] == '-') {
        negative = true;
        digits.remove_prefix(1);
    }
    // The magnitude is scanned at the full 64 bits and the signed limits are applied below,
    // because they differ for the two signs. A text that is only a sign leaves digits empty and is
    // a syntax error.
    const auto parsed = parseUintBase0(digits, 64);
    if (parsed.syntax_error) {
        return Fail(numError("ParseInt", text, kMsgSyntax));
    }
    // The negative side reaches one further. For 8 bits the cutoff is 128, so "127" and "-128"
    // pass while "128" and "-129" are out of range.
    const uint64_t cutoff = uint64_t{1} << (bits - 1);
    if (parsed.range_error || (!negative && parsed.value >= cutoff) ||
        (negative && parsed.value > cutoff)) {
        return Fail(numError("ParseInt", text, kMsgRange));
    }
    if (negative) {
        // Negates in unsigned arithmetic, which wraps by definition. The magnitude 2^63 has no
        // positive int64_t, so negating after the cast would overflow for the lowest value.
        return static_cast<int64_t>(~parsed.value + 1);
    }
    return static_cast<int64_t>(parsed.value);
}

// Only these spellings count. Mixed case such as "tRUE", words such as "yes" and the empty text
// are syntax errors; Bool handles the empty text before calling this.
Result<bool> ParseBool(std::string_view text) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
        return true;
    }
    if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
        return false;
    }
    return Fail(numError("ParseBool", text, kMsgSyntax));
}

Result<void> Decoder::Finish() const {
    if (errors_.empty()) {
        return {};
    }
    std::vector<std::string> points;
    points.reserve(errors_.size());
    for (const auto& err : errors_) {
        points.push_back("* " + err);
    }
    // Sorting makes the report independent of the order in which fields were visited. The messages
    // are copied into points, so errors_ keeps its order and Finish can stay const.
    std::sort(points.begin(), points.end());
    return Fail(fmt::format(fmt::runtime(kMsgDecoding), errors_.size(), fmt::join(points, "\n")));
}

bool Decoder::Text(const Value& value, const std::string& path, std::string& dst) {
    switch (value.type()) {
        case Value::value_t::string:
            dst = value.get_ref<const std::string&>();
            return true;
        case Value::value_t::boolean:
            // A boolean becomes "1" or "0", not "true" or "false", so a text field given true
            // holds "1".
            dst.assign(1, value.get<bool>() ? '1' : '0');
            return true;
        case Value::value_t::number_integer:
            dst = std::to_string(value.get<int64_t>());
            return true;
        case Value::value_t::number_unsigned:
            dst = std::to_string(value.get<uint64_t>());
            return true;
        case Value::value_t::number_float:
            dst = util::FormatFloatFixed(value.get<double>());
            return true;
        // Lists, maps and null end here. Decode returns before this for null, so a null is
        // reported only when Text is called directly.
        default:
            errors_.push_back(unconvertible(path, "string", value));
            return false;
    }
}

bool Decoder::Bool(const Value& value, const std::string& path, bool& dst) {
    if (value.is_boolean()) {
        dst = value.get<bool>();
        return true;
    }
    if (isNumber(value)) {
        dst = !isZero(value);
        return true;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // Empty text means false here, just as Integer reads it as 0, so an empty setting is not
        // an error for either.
        if (text.empty()) {
            dst = false;
            return true;
        }
        auto parsed = ParseBool(text);
        if (!parsed) {
            errors_.push_back(
                fmt::format(fmt::runtime(kMsgParseBool), path, parsed.error().Text()));
            return false;
        }
        dst = *parsed;
        return true;
    }
    errors_.push_back(unconvertible(path, "bool", value));
    return false;
}

// Converts value to N within the range that bits allows. In the switch, break means the value is a
// number outside that range and leads to the overflow message at the end; the other paths return
// on their own.
template <class N>
bool Decoder::Integer(
    const Value& value, const std::string& path, int bits, std::string_view type, N& dst) {
    constexpr bool kSigned = std::is_signed_v<N>;
    constexpr int kWidth = std::numeric_limits<N>::digits + (kSigned ? 1 : 0);
    // At full width the shift would overflow or be undefined, so the type's own maximum is used.
    // With 16 bits the range is -32768 to 32767 for a signed N and 0 to 65535 for an unsigned one.
    const N max_value = bits >= kWidth ? std::numeric_limits<N>::max()
                                       : static_cast<N>((N{1} << (kSigned ? bits - 1 : bits)) - 1);
    const N min_value = kSigned ? static_cast<N>(-max_value - 1) : N{0};
    const auto fits = [&](auto n) {
        // The cmp functions compare by mathematical value. With the plain operators -1 would turn
        // into a huge unsigned number when compared with a uint64_t limit.
        return std::cmp_greater_equal(n, min_value) && std::cmp_less_equal(n, max_value);
    };
    switch (value.type()) {
        case Value::value_t::number_integer: {
            const auto n = value.get<int64_t>();
            if (!fits(n)) {
                break;
            }
            dst = static_cast<N>(n);
            return true;
        }
        case Value::value_t::number_unsigned: {
            const auto n = value.get<uint64_t>();
            if (!fits(n)) {
                break;
            }
            dst = static_cast<N>(n);
            return true;
        }
        case Value::value_t::number_float: {
            // Fractions are dropped; values beyond the type are refused rather than wrapped. The
            // upper bound, 2^63 or 2^64, is exact as a double and just past the largest value.
            const double f = std::trunc(value.get<double>());
            const double low = static_cast<double>(std::numeric_limits<N>::min());
            const double past_high = kSigned ? 9223372036854775808.0 : 18446744073709551616.0;
            // Must come before the cast, which is undefined for a value N cannot hold. Written as
            // a negated "in range" test, it also refuses NaN, whose comparisons are all false. For
            // an unsigned N, -0.5 has become -0 and passes as 0, while -1.0 is refused.
            if (!(f >= low && f < past_high)) {
                break;
            }
            const auto n = static_cast<N>(f);
            if (!fits(n)) {
                break;
            }
            dst = n;
            return true;
        }
        case Value::value_t::boolean:
            dst = value.get<bool>() ? 1 : 0;
            return true;
        case Value::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            const std::string_view digits = text.empty() ? std::string_view("0") : text;
            // Both branches map to N so that they have one type. The parser has already checked
            // the range for bits, so N(n) loses nothing.
            auto parsed = kSigned ? ParseInt(digits, bits).map([](int64_t n) { return N(n); })
                                  : ParseUint(digits, bits).map([](uint64_t n) { return N(n); });
            if (!parsed) {
                errors_.push_back(fmt::format(fmt::runtime(kSigned ? kMsgParseInt : kMsgParseUint),
                                              path, parsed.error().Text()));
                return false;
            }
            dst = *parsed;
            return true;
        }
        default:
            errors_.push_back(unconvertible(path, type, value));
            return false;
    }
    errors_.push_back(overflows(path, value, type));
    return false;
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here. Decode widens every integer field to one of these two and passes the field's
// real width as bits.
template bool Decoder::Integer<int64_t>(
    const Value&, const std::string&, int, std::string_view, int64_t&);
template bool Decoder::Integer<uint64_t>(
    const Value&, const std::string&, int, std::string_view, uint64_t&);

bool Decoder::Object(const Value& value, const std::string& path) {
    if (value.is_object()) {
        return true;
    }
    errors_.push_back(fmt::format(fmt::runtime(kMsgExpectedMap), path, goKind(value)));
    return false;
}

// The result points into object and is valid only as long as that member is; nullptr means the
// field is absent, and decodeRecord then leaves it untouched. If several keys differ from field
// only in case, the first in iteration order wins.
const Value* Decoder::Find(const Value& object, std::string_view field) {
    if (auto exact = object.find(std::string(field)); exact != object.end()) {
        return &*exact;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (key.size() == field.size() &&
            std::equal(key.begin(), key.end(), field.begin(),
                       [](char a, char b) { return util::LowerASCII(a) == util::LowerASCII(b); })) {
            return &*it;
        }
    }
    return nullptr;
}

std::string Decoder::Join(const std::string& path, std::string_view field) {
    // The root has an empty path, so top-level keys come out without a leading dot: "" and "a"
    // give "a", then "a" and "b" give "a.b".
    if (path.empty()) {
        return std::string(field);
    }
    std::string out = path;
    out += '.';
    out += field;
    return out;
}

// Empty text gives no elements, but empty parts are kept otherwise: "a,,b" gives three and "a,"
// gives two, the last one empty. Spaces around commas stay in the parts.
std::vector<std::string> Decoder::SplitList(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) {
        return parts;
    }
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

}  // namespace kestrune::config
