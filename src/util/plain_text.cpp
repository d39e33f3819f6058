/*
 * Turns text, floats and JSON values into readable plain text and handles UTF-8 by hand.
 * DecodeRune is the base of the text side: quoting and UTF-8 repair both step through their input
 * by the width it returns, and treat U+FFFD with width 1 as an invalid byte. AppendPlainText walks
 * a JSON value recursively, appending to one shared string, and picks one of two float styles. The
 * functions keep no state between calls.
 */
#include "util/plain_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace kestrune::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Valid input can contain this rune too, encoded in three bytes. Callers must test for width 1 as
// well, or they would treat a genuine U+FFFD as broken input.
constexpr char32_t kRuneError = 0xFFFD;

struct RuneRange {
    char32_t lo;
    char32_t hi;
};

// Runes that are not printable although assigned: format characters, spaces other than U+0020,
// line and paragraph separators, private use and noncharacters. Unassigned code points outside
// these ranges are treated as printable.
constexpr RuneRange kNotPrintable[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// The cheap range tests come first, so ASCII text does not reach the table scan.
bool isPrint(char32_t r) {
    if (r < 0x80) {
        return r >= 0x20 && r < 0x7F;
    }
    if (r <= 0xA0) {
        return false;  // C1 controls and the no-break space
    }
    // The mask drops the plane bits and the lowest bit, so one comparison covers both code points
    // in each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    if ((r & 0xFFFEu) == 0xFFFEu) {
        return false;  // U+xFFFE and U+xFFFF of every plane
    }
    for (const auto& range : kNotPrintable) {
        if (r >= range.lo && r <= range.hi) {
            return false;
        }
    }
    return true;
}

void appendHexByte(std::string& out, unsigned char b) {
    out.append("\\x");
    out.push_back(kHex[b >> 4u]);
    out.push_back(kHex[b & 0x0Fu]);
}

// raw holds the bytes that r was decoded from; printable runes are copied from it without encoding
// them again. Quote and backslash are tested first because isPrint would accept them and they
// would go out unescaped.
void appendEscapedRune(std::string& out, char32_t r, std::string_view raw) {
    if (r == '"' || r == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(r));
        return;
    }
    if (isPrint(r)) {
        out.append(raw);
        return;
    }
    switch (r) {
        case '\a':
            out.append("\\a");
            return;
        case '\b':
            out.append("\\b");
            return;
        case '\f':
            out.append("\\f");
            return;
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        case '\v':
            out.append("\\v");
            return;
        default:
            break;
    }
    if (r < ' ' || r == 0x7F) {
        appendHexByte(out, static_cast<unsigned char>(r));
    } else if (r < 0x10000) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(r));
    } else {
        fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<uint32_t>(r));
    }
}

}  // namespace

void AppendQuotedText(std::string& out, std::string_view s) {
    out.push_back('"');
    // DecodeRune needs non-empty input and returns a width of at least 1, so the loop always
    // advances and ends.
    while (!s.empty()) {
        auto [rune, width] = DecodeRune(s);
        if (width == 1 && rune == kRuneError) {
            appendHexByte(out, static_cast<unsigned char>(s[0]));
        } else {
            appendEscapedRune(out, rune, s.substr(0, width));
        }
        s.remove_prefix(width);
    }
    out.push_back('"');
}

// Formats in scientific notation first and reads the exponent back, so the choice rests on the
// digits that will be printed. 1234567 gives 1.234567e+06 with exponent 6 and is returned as it
// is; 999999.5 has exponent 5 and is formatted again as 999999.5. Zero has exponent 0 and prints
// as 0.
std::string FormatPlainFloat(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
    auto exp_text = text.substr(text.find('e') + 1);
    // from_chars accepts a minus sign but not a plus, so "+06" would fail to parse and leave exp
    // at 0.
    if (!exp_text.empty() && exp_text.front() == '+') {
        exp_text.remove_prefix(1);
    }
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    if (exp < -4 || exp >= 6) {
        return std::string(text);
    }
    // Overwrites buf, which text and exp_text still point into; neither may be used after this.
    auto fixed = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
    return {buf, static_cast<size_t>(fixed.ptr - buf)};
}

std::string QuotedText(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendQuotedText(out, s);
    return out;
}

std::string FormatFloatFixed(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buf[400];  // the longest fixed form of a double fits
    auto fixed = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
    return {buf, static_cast<size_t>(fixed.ptr - buf)};
}

namespace {

std::string wideFloat(double value) {
    const double magnitude = std::fabs(value);
    // Zero is excluded because its magnitude is below 1e-4 and it would print as 0e+00. NaN and
    // infinities fall through to FormatFloatFixed, which names them. 1e20 is written out in full,
    // 1e21 as 1e+21.
    if (std::isfinite(value) && value != 0 && (magnitude < 1e-4 || magnitude >= 1e21)) {
        char buf[64];
        auto sci = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
        return {buf, static_cast<size_t>(sci.ptr - buf)};
    }
    return FormatFloatFixed(value);
}

}  // namespace

// Strings and names are written without quotes or escapes, so the result is for reading and cannot
// be parsed back: ["a b"] and ["a","b"] both give [a b]. Empty containers give [] and map[].
void AppendPlainText(std::string& out, const json::Value& value, FloatStyle floats) {
    using Type = json::Value::value_t;
    switch (value.type()) {
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Type::string:
            out += value.get_ref<const std::string&>();
            return;
        case Type::number_integer:
            out += std::to_string(value.get<int64_t>());
            return;
        case Type::number_unsigned:
            out += std::to_string(value.get<uint64_t>());
            return;
        case Type::number_float:
            out += floats == FloatStyle::kCompact ? FormatPlainFloat(value.get<double>())
                                                  : wideFloat(value.get<double>());
            return;
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) {
                    out += ' ';
                }
                first = false;
                AppendPlainText(out, element, floats);
            }
            out += ']';
            return;
        }
        case Type::object: {
            // Objects of Value are std::map: members already in ascending byte order.
            out += "map[";
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) {
                    out += ' ';
                }
                first = false;
                out += name;
                out += ':';
                AppendPlainText(out, member, floats);
            }
            out += ']';
            return;
        }
        case Type::binary: {
            out += '[';
            bool first = true;
            for (auto byte : value.get_binary()) {
                if (!first) {
                    out += ' ';
                }
                first = false;
                out += std::to_string(byte);
            }
            out += ']';
            return;
        }
        default:
            out += "<nil>";
            return;
    }
}

std::string PlainText(const json::Value& value, FloatStyle floats) {
    std::string out;
    AppendPlainText(out, value, floats);
    return out;
}

// The lead byte gives the length, the first payload bits and the smallest rune allowed at that
// length; each further byte adds six bits. E4 BD A0 goes 0x4, 0x13D, 0x4F60. Failures report width
// 1, whatever length the lead byte announced, so the caller resumes at the next byte and loses no
// valid character after a broken one.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    size_t width = 0;
    char32_t rune = 0;
    char32_t min = 0;
    // C0 and C1 could only start overlong forms and F5 upwards only values past U+10FFFF, so they
    // end in the last branch together with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
        rune = b0 & 0x1Fu;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        rune = b0 & 0x0Fu;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        rune = b0 & 0x07u;
        min = 0x10000;
    } else {
        return {kRuneError, 1};
    }
    if (s.size() < width) {
        return {kRuneError, 1};
    }
    for (size_t i = 1; i < width; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0u) != 0x80u) {
            return {kRuneError, 1};
        }
        rune = (rune << 6u) | (b & 0x3Fu);
    }
    // Needs the complete rune: E0 80 AF has a permitted lead byte but yields 0x2F, below the
    // minimum of 0x800, and ED A0 80 yields the surrogate 0xD800.
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
        return {kRuneError, 1};
    }
    return {rune, width};
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
    std::string out;
    out.reserve(s.size());
    bool in_invalid_run = false;
    for (size_t i = 0; i < s.size();) {
        auto [rune, width] = DecodeRune(s.substr(i));
        if (rune == kRuneError && width == 1) {
            // Invalid bytes arrive one at a time, so the flag joins neighbours into one
            // replacement: bytes 61 FF FE 62 with "?" give "a?b". A valid rune in between starts a
            // new run.
            if (!in_invalid_run) {
                out.append(replacement);
            }
            in_invalid_run = true;
        } else {
            out.append(s.substr(i, width));
            in_invalid_run = false;
        }
        i += width;
    }
    return out;
}

}  // namespace kestrune::util
