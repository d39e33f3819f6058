/*
 * Checks, decodes and writes JSON with the text forms and error messages of Go's encoding/json.
 * Decoding feeds the text byte by byte to Scanner, and parse turns the returned ops into values on
 * a stack of its own, counting memory as it goes. Encoding walks a value recursively in
 * writeValue, and indentText lays out the finished compact text. Raw fragments use both halves:
 * Raw stores text in a marked binary value, and writeValue passes it through Scanner before it
 * joins the output. The functions at the end pick the value type, the exponent form and the memory
 * budget; calls share nothing but constants.
 */
#include "util/json.h"
#include "util/json_budget.h"

#include "util/plain_text.h"
#include "util/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrune::util::json {

namespace {

constexpr std::string_view kMsgUnexpectedEnd = "unexpected end of JSON input";
constexpr std::string_view kMsgUnsupportedValue = "json: unsupported value: ";
constexpr std::string_view kMsgRawInvalid =
    "json: error calling MarshalJSON for type json.RawMessage: ";
// The number's own text goes between this and kMsgNumberRangeType.
constexpr std::string_view kMsgNumberRange = "json: cannot unmarshal number ";
constexpr std::string_view kMsgNumberRangeType = " into Go value of type float64";
constexpr std::string_view kMsgTooLarge =
    "json: decoding takes more than {} bytes of memory ({} bytes of text)";

constexpr char kHex[] = "0123456789abcdef";
// Nesting limit of the decoder this codec mirrors; also keeps the parser's stack bounded.
constexpr size_t kMaxDepth = 10000;

// Writes one to four bytes: the lead byte takes the top bits and each later byte six more. U+00E9
// takes the second branch and gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. r is not checked
// here: unquote replaces lone surrogates before calling, and a joined pair ends at U+10FFFF at
// most.
void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

// A byte as the decoder names it in syntax errors: 'x', '\'', '"', '\n', '\x01', '\u0080', 'é'.
std::string quoteChar(unsigned char c) {
    switch (c) {
        case '\'':
            return R"('\'')";
        case '"':
            return R"('"')";
        case '\\':
            return R"('\\')";
        case '\a':
            return R"('\a')";
        case '\b':
            return R"('\b')";
        case '\f':
            return R"('\f')";
        case '\n':
            return R"('\n')";
        case '\r':
            return R"('\r')";
        case '\t':
            return R"('\t')";
        case '\v':
            return R"('\v')";
        default:
            break;
    }
    std::string out = "'";
    // Remaining control bytes are shown by number, so byte 0x01 reads '\x01' in the message.
    if (c < 0x20 || c == 0x7F) {
        out.append("\\x").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c <= 0xA0 || c == 0xAD) {  // not printable as Latin-1 runes
        out.append("\\u00").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    } else {
        // The byte is taken as a character of its own, not as part of a UTF-8 sequence: 0xE9 shows
        // as 'é' even where it begins a three-byte character.
        appendRune(out, c);
    }
    out.push_back('\'');
    return out;
}

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// What a byte meant to the scanner.
enum Op {
    kContinue,      // inside a literal
    kBeginLiteral,  // a literal starts here; it ends before the next op that is not kContinue
    kBeginObject,
    kObjectKey,    // the ':' after a key
    kObjectValue,  // the ',' after a member
    kEndObject,
    kBeginArray,
    kArrayValue,  // the ',' after an element
    kEndArray,
    // appendCompact leaves out the bytes whose op is this or a later one, so ops whose bytes carry
    // text must stay above this line.
    kSkipSpace,
    kEnd,  // the top-level value ended before this byte
    kError,
};

// A byte-at-a-time validator with the decoder's syntax messages; the state machine follows the
// grammar so that every message names the exact context of the offending byte.
class Scanner {
public:
    // step_ points at the member function that takes the next byte; a state moves on by pointing
    // it elsewhere.
    Op Step(unsigned char c) { return (this->*step_)(c); }

    // End of input: completes a trailing number, else reports the missing rest.
    Op Eof() {
        // stateEndTop returns kEnd even when it has just stored an error, so the error of a last
        // byte shows up here.
        if (!err_.empty()) {
            return kError;
        }
        if (end_top_) {
            return kEnd;
        }
        (this->*step_)(' ');
        // The blank fed in above ends a number such as 12, which has no closing byte of its own.
        // An open string or container is still unfinished after it.
        if (end_top_ && err_.empty()) {
            return kEnd;
        }
        // Replaces any message the made-up blank caused: for "tru" the complaint is the missing
        // rest, not a blank.
        err_ = kMsgUnexpectedEnd;
        return kError;
    }

    const std::string& Err() const { return err_; }

private:
    // What an open container waits for. stack_ has one entry per open container, the innermost
    // last; an object's entry switches between key and value, an array's stays the same.
    enum Parse { kParseObjectKey, kParseObjectValue, kParseArrayValue };
    using StepFn = Op (Scanner::*)(unsigned char);

    // The first syntax error wins: stateError answers the bytes that follow and leaves err_ alone.
    Op fail(unsigned char c, std::string_view context) {
        step_ = &Scanner::stateError;
        err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
        return kError;
    }

    Op push(unsigned char c, Parse p, Op op) {
        stack_.push_back(p);
        // Tested after the entry is added, so 10000 open containers pass and one more fails.
        if (stack_.size() > kMaxDepth) {
            return fail(c, "exceeded max depth");
        }
        return op;
    }

    // Callers ignore the result and return the op of the closing bracket themselves. The outer
    // container's entry needs no change: an object's already says kParseObjectValue since its
    // colon, so a comma or '}' may follow.
    Op pop() {
        stack_.pop_back();
        if (stack_.empty()) {
            step_ = &Scanner::stateEndTop;
            end_top_ = true;
        } else {
            step_ = &Scanner::stateEndValue;
        }
        return kContinue;
    }

    // Used right after '[', where ']' closes an empty array. After a comma stateBeginValue takes
    // over and refuses it, so [1,] is an error.
    Op stateBeginValueOrEmpty(unsigned char c) {
        if (IsJSONSpace(static_cast<char>(c))) {
            return kSkipSpace;
        }
        if (c == ']') {
            return stateEndValue(c);
        }
        return stateBeginValue(c);
    }

    Op stateBeginValue(unsigned char c) {
        if (IsJSONSpace(static_cast<char>(c))) {
            return kSkipSpace;
        }
        switch (c) {
            case '{':
                // Set before push, because push may fail and the error state must then be the one
                // that stays.
                step_ = &Scanner::stateBeginStringOrEmpty;
                return push(c, kParseObjectKey, kBeginObject);
            case '[':
                step_ = &Scanner::stateBeginValueOrEmpty;
                return push(c, kParseArrayValue, kBeginArray);
            case '"':
                step_ = &Scanner::stateInString;
                return kBeginLiteral;
            case '-':
                step_ = &Scanner::stateNeg;
                return kBeginLiteral;
            case '0':
                step_ = &Scanner::state0;
                return kBeginLiteral;
            case 't':
                return literal("true", kBeginLiteral);
            case 'f':
                return literal("false", kBeginLiteral);
            case 'n':
                return literal("null", kBeginLiteral);
            default:
                break;
        }
        if (c >= '1' && c <= '9') {
            step_ = &Scanner::state1;
            return kBeginLiteral;
        }
        return fail(c, "looking for beginning of value");
    }

    Op stateBeginStringOrEmpty(unsigned char c) {
        if (IsJSONSpace(static_cast<char>(c))) {
            return kSkipSpace;
        }
        if (c == '}') {
            // The entry still waits for a key, and in that state stateEndValue accepts a colon
            // alone. Switching it lets the '}' of an empty object through.
            stack_.back() = kParseObjectValue;
            return stateEndValue(c);
        }
        return stateBeginString(c);
    }

    // Also follows a comma between members, where '}' is refused: {"a":1,} is an error, unlike {}.
    Op stateBeginString(unsigned char c) {
        if (IsJSONSpace(static_cast<char>(c))) {
            return kSkipSpace;
        }
        if (c == '"') {
            step_ = &Scanner::stateInString;
            return kBeginLiteral;
        }
        return fail(c, "looking for beginning of object key string");
    }

    // Takes the byte after a key or value, and the innermost container decides what it may be. A
    // number has no closing byte, so its states pass on the first byte they cannot use: in [12,3]
    // the comma goes from state1 through state0 to here and comes back as kArrayValue.
    Op stateEndValue(unsigned char c) {
        // No container is open, so the value just finished was the whole document; blanks alone
        // may follow.
        if (stack_.empty()) {
            step_ = &Scanner::stateEndTop;
            end_top_ = true;
            return stateEndTop(c);
        }
        if (IsJSONSpace(static_cast<char>(c))) {
            step_ = &Scanner::stateEndValue;
            return kSkipSpace;
        }
        switch (stack_.back()) {
            case kParseObjectKey:
                if (c == ':') {
                    // Changed at the colon, so when the member's value ends, a comma or '}' is
                    // expected instead of another colon.
                    stack_.back() = kParseObjectValue;
                    step_ = &Scanner::stateBeginValue;
                    return kObjectKey;
                }
                return fail(c, "after object key");
            case kParseObjectValue:
                if (c == ',') {
                    stack_.back() = kParseObjectKey;
                    step_ = &Scanner::stateBeginString;
                    return kObjectValue;
                }
                if (c == '}') {
                    pop();
                    return kEndObject;
                }
                return fail(c, "after object key:value pair");
            case kParseArrayValue:
                if (c == ',') {
                    step_ = &Scanner::stateBeginValue;
                    return kArrayValue;
                }
                if (c == ']') {
                    pop();
                    return kEndArray;
                }
                return fail(c, "after array element");
        }
        return fail(c, "");
    }

    Op stateEndTop(unsigned char c) {
        if (!IsJSONSpace(static_cast<char>(c))) {
            fail(c, "after top-level value");  // reported by the next step or by Eof
        }
        return kEnd;
    }

    Op stateInString(unsigned char c) {
        if (c == '"') {
            step_ = &Scanner::stateEndValue;
            return kContinue;
        }
        if (c == '\\') {
            step_ = &Scanner::stateInStringEsc;
            return kContinue;
        }
        // Control bytes must be escaped in a string. Bytes from 0x80 on pass without a UTF-8
        // check; unquote deals with invalid ones when the text is decoded.
        if (c < 0x20) {
            return fail(c, "in string literal");
        }
        return kContinue;
    }

    Op stateInStringEsc(unsigned char c) {
        switch (c) {
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
            case '\\':
            case '/':
            case '"':
                step_ = &Scanner::stateInString;
                return kContinue;
            case 'u':
                hex_left_ = 4;
                step_ = &Scanner::stateInStringEscU;
                return kContinue;
            default:
                return fail(c, "in string escape code");
        }
    }

    // Checks four digits, not what they stand for: a lone surrogate passes here and becomes U+FFFD
    // in unquote.
    Op stateInStringEscU(unsigned char c) {
        if (!IsHex(c)) {
            return fail(c, "in \\u hexadecimal character escape");
        }
        if (--hex_left_ == 0) {
            step_ = &Scanner::stateInString;
        }
        return kContinue;
    }

    Op stateNeg(unsigned char c) {
        if (c == '0') {
            step_ = &Scanner::state0;
            return kContinue;
        }
        if (c >= '1' && c <= '9') {
            step_ = &Scanner::state1;
            return kContinue;
        }
        return fail(c, "in numeric literal");
    }

    Op state1(unsigned char c) {
        if (isDigit(c)) {
            return kContinue;
        }
        return state0(c);
    }

    // Reached after a leading 0 and, through state1, after the digits of other numbers. No digit
    // is accepted here, so in 01 the 1 is reported as a byte that may not follow the value.
    Op state0(unsigned char c) {
        if (c == '.') {
            step_ = &Scanner::stateDot;
            return kContinue;
        }
        if (c == 'e' || c == 'E') {
            step_ = &Scanner::stateE;
            return kContinue;
        }
        return stateEndValue(c);
    }

    Op stateDot(unsigned char c) {
        if (isDigit(c)) {
            step_ = &Scanner::stateDot0;
            return kContinue;
        }
        return fail(c, "after decimal point in numeric literal");
    }

    Op stateDot0(unsigned char c) {
        if (isDigit(c)) {
            return kContinue;
        }
        if (c == 'e' || c == 'E') {
            step_ = &Scanner::stateE;
            return kContinue;
        }
        return stateEndValue(c);
    }

    // The sign is optional, but stateESign insists on a digit, so 1e and 1e+ are both refused.
    Op stateE(unsigned char c) {
        if (c == '+' || c == '-') {
            step_ = &Scanner::stateESign;
            return kContinue;
        }
        return stateESign(c);
    }

    Op stateESign(unsigned char c) {
        if (isDigit(c)) {
            step_ = &Scanner::stateE0;
            return kContinue;
        }
        return fail(c, "in exponent of numeric literal");
    }

    Op stateE0(unsigned char c) {
        if (isDigit(c)) {
            return kContinue;
        }
        return stateEndValue(c);
    }

    // true, false, null: the first letter is taken; the rest must follow one by one.
    Op literal(std::string_view word, Op op) {
        // Views one of the constant words passed by stateBeginValue, so it stays valid for the
        // whole scan.
        word_ = word;
        word_pos_ = 1;
        step_ = &Scanner::stateWord;
        return op;
    }

    // For nxll the x arrives at word_pos_ 1, and the message ends with: in literal null (expecting
    // 'u').
    Op stateWord(unsigned char c) {
        if (c != static_cast<unsigned char>(word_[word_pos_])) {
            std::string context = "in literal ";
            context.append(word_).append(" (expecting '").append(1, word_[word_pos_]).append("')");
            return fail(c, context);
        }
        if (++word_pos_ == word_.size()) {
            step_ = &Scanner::stateEndValue;
        }
        return kContinue;
    }

    Op stateError(unsigned char /*c*/) { return kError; }

    StepFn step_ = &Scanner::stateBeginValue;
    std::vector<Parse> stack_;
    // Set once the top-level value is complete; Eof uses it to tell finished text from text cut
    // short.
    bool end_top_ = false;
    std::string err_;
    int hex_left_ = 0;
    std::string_view word_;
    size_t word_pos_ = 0;
};

// Checks text and writes it without insignificant blanks, escaping HTML characters and
// U+2028/U+2029 like the string writer does.
Result<void> appendCompact(std::string& out, std::string_view text) {
    Scanner scanner;
    // The first byte not yet copied. Bytes are copied in runs, broken by a dropped blank or an
    // escape. In {"a": 1} the blank at 5 flushes the five bytes before it and moves start to 6.
    size_t start = 0;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '<' || c == '>' || c == '&') {
            out.append(text, start, i - start).append("\\u00").push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            start = i + 1;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; masking the lowest bit matches both. The
        // lookahead stops short of the end of the text. The two remaining bytes still go through
        // the scanner in the next rounds, but start is already past them.
        if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & ~1U) == 0xA8) {
            out.append(text, start, i - start).append("\\u202");
            out.push_back(kHex[static_cast<unsigned char>(text[i + 2]) & 0xF]);
            start = i + 3;
        }
        Op op = scanner.Step(c);
        if (op == kError) {
            return Fail(scanner.Err());
        }
        if (op >= kSkipSpace) {
            if (start < i) {
                out.append(text, start, i - start);
            }
            // start may already lie beyond i + 1 after the three-byte escape, and must not go
            // back.
            start = std::max(start, i + 1);
        }
    }
    // Text that merely stops early causes no error in the loop; this call finds it.
    if (scanner.Eof() == kError) {
        return Fail(scanner.Err());
    }
    if (start < n) {
        out.append(text, start, n - start);
    }
    return {};
}

constexpr uint64_t kRawSubtype = 0x4A52;  // marks a binary value as a raw JSON fragment

void appendBase64(std::string& out, const std::vector<uint8_t>& data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.push_back('"');
    size_t i = 0;
    // Three bytes make 24 bits, written as four characters of six bits from the top down.
    for (; i + 2 < data.size(); i += 3) {
        uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) {
            out.push_back(kAlphabet[(v >> shift) & 0x3F]);
        }
    }
    // One byte left over gives two characters and "==", two give three and "=". The single byte
    // 0x4D becomes TQ==.
    if (i < data.size()) {
        uint32_t v = data[i] << 16;
        if (i + 1 < data.size()) {
            v |= data[i + 1] << 8;
        }
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(i + 1 < data.size() ? kAlphabet[(v >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    out.push_back('"');
}

// Meant for values that are not finite, as both callers make sure; a finite one would be named an
// infinity.
std::string floatName(double d) {
    if (std::isnan(d)) {
        return "NaN";
    }
    return d > 0 ? "+Inf" : "-Inf";
}

// Calls itself once per nested container and stops at the first failure, passing the error up
// unchanged. Members are written in the order J iterates them.
template <class J>
Result<void> writeValue(std::string& out, const J& v, ExponentDigits digits) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
        // A discarded value has no JSON form of its own and is written like null.
        case value_t::discarded:
            out.append("null");
            return {};
        case value_t::boolean:
            out.append(v.template get<bool>() ? "true" : "false");
            return {};
        case value_t::number_integer:
            out.append(std::to_string(v.template get<int64_t>()));
            return {};
        case value_t::number_unsigned:
            out.append(std::to_string(v.template get<uint64_t>()));
            return {};
        case value_t::number_float: {
            auto d = v.template get<double>();
            // JSON has no notation for NaN or the infinities, so one such number fails the whole
            // write.
            if (!std::isfinite(d)) {
                return Fail(std::string(kMsgUnsupportedValue) + floatName(d));
            }
            out.append(FormatFloat(d, digits));
            return {};
        }
        case value_t::string:
            AppendQuoted(out, v.template get_ref<const std::string&>());
            return {};
        case value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : v) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                if (auto ok = writeValue(out, element, digits); !ok) {
                    return ok;
                }
            }
            out.push_back(']');
            return {};
        }
        case value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                AppendQuoted(out, it.key());
                out.push_back(':');
                if (auto ok = writeValue(out, it.value(), digits); !ok) {
                    return ok;
                }
            }
            out.push_back('}');
            return {};
        }
        case value_t::binary: {
            const auto& bin = v.get_binary();
            if (!bin.has_subtype() || bin.subtype() != kRawSubtype) {
                appendBase64(out, bin);  // plain bytes travel as base64 text
                return {};
            }
            if (bin.empty()) {
                out.append("null");  // a raw fragment never set
                return {};
            }
            std::string_view text(reinterpret_cast<const char*>(bin.data()), bin.size());
            // The fragment is checked here and not when Raw makes it, so bad text surfaces as an
            // error at marshalling.
            if (auto ok = appendCompact(out, text); !ok) {
                return Fail(std::string(kMsgRawInvalid) + ok.error().Text());
            }
            return {};
        }
    }
    return {};
}

// Newline, prefix and one indent per level before every member and element; "{}" and "[]"
// stay on one line. Works on compact, valid text.
std::string indentText(std::string_view compact, std::string_view prefix, std::string_view indent) {
    std::string out;
    out.reserve(compact.size() * 2);
    size_t depth = 0;
    // Set by an opening bracket and held until the next byte shows whether the container is empty.
    // That delay is what leaves {} and [] on one line.
    bool need_indent = false;
    auto newline = [&] {
        out.push_back('\n');
        out.append(prefix);
        for (size_t k = 0; k < depth; ++k) {
            out.append(indent);
        }
    };
    for (size_t i = 0; i < compact.size(); ++i) {
        char c = compact[i];
        // A string is copied in one piece, so brackets, commas and colons inside it are not taken
        // for structure.
        if (c == '"') {
            size_t j = i + 1;
            // A backslash skips the byte after it too, so \" does not end the string. The search
            // has no bound and relies on the closing quote being there.
            while (compact[j] != '"') {
                j += compact[j] == '\\' ? 2 : 1;
            }
            if (need_indent) {
                need_indent = false;
                newline();
            }
            out.append(compact, i, j - i + 1);
            i = j;
            continue;
        }
        if (need_indent && c != ']' && c != '}') {
            need_indent = false;
            newline();
        }
        switch (c) {
            case '{':
            case '[':
                need_indent = true;
                ++depth;
                out.push_back(c);
                break;
            case ',':
                out.push_back(c);
                newline();
                break;
            case ':':
                out.append(": ");
                break;
            case '}':
            case ']':
                // Lowered before the newline, so the closing bracket lines up with the line that
                // opened it.
                --depth;
                if (need_indent) {
                    need_indent = false;  // empty container
                } else {
                    newline();
                }
                out.push_back(c);
                break;
            default:
                out.push_back(c);
                break;
        }
    }
    return out;
}

template <class J>
Result<std::string> marshal(const J& value, ExponentDigits digits = ExponentDigits::kShortest) {
    std::string out;
    if (auto ok = writeValue(out, value, digits); !ok) {
        return Fail(ok.error());
    }
    return out;
}

template <class J>
Result<std::string> marshalIndent(const J& value,
                                  std::string_view prefix,
                                  std::string_view indent) {
    auto compact = marshal(value);
    if (!compact) {
        return compact;
    }
    // Works on the finished text, so raw fragments are indented like the rest.
    return indentText(*compact, prefix, indent);
}

// Needs four hex digits from pos on. Scanner has checked them, and unquote makes sure a second
// escape fits before reading it.
char32_t readU4(std::string_view s, size_t pos) {
    char32_t r = 0;
    for (size_t k = 0; k < 4; ++k) {
        r = (r << 4) | static_cast<char32_t>(HexValue(s[pos + k]));
    }
    return r;
}

// The text of a scanned string literal (quotes included): escapes resolved, lone surrogates and
// invalid UTF-8 bytes turned into U+FFFD, as the decoder does.
std::string unquote(std::string_view lit) {
    std::string out;
    out.reserve(lit.size());
    // Index of the closing quote; the loop covers what lies between the quotes.
    const size_t end = lit.size() - 1;
    size_t i = 1;
    while (i < end) {
        char c = lit[i];
        if (c != '\\') {
            auto b = static_cast<unsigned char>(c);
            if (b < 0x80) {
                out.push_back(c);
                ++i;
                continue;
            }
            // Cut at the closing quote, so an incomplete sequence at the end of the string cannot
            // take the quote in.
            auto [r, size] = DecodeRune(lit.substr(i, end - i));
            // A width of 1 marks an invalid byte. A real U+FFFD in the text is three bytes wide
            // and is copied as it stands.
            if (r == 0xFFFD && size == 1) {
                appendRune(out, r);
            } else {
                out.append(lit, i, size);
            }
            i += size;
            continue;
        }
        char e = lit[i + 1];
        i += 2;
        switch (e) {
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                char32_t r = readU4(lit, i);
                i += 4;
                if (r >= 0xD800 && r < 0xE000) {
                    char32_t r2 = 0;
                    bool pair = r < 0xDC00 && i + 6 <= end && lit[i] == '\\' && lit[i + 1] == 'u';
                    if (pair) {
                        r2 = readU4(lit, i + 2);
                        pair = r2 >= 0xDC00 && r2 < 0xE000;
                    }
                    if (pair) {
                        r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
                        i += 6;
                    } else {
                        r = 0xFFFD;
                    }
                }
                appendRune(out, r);
                break;
            }
            default:  // '"', '\\', '/'
                out.push_back(e);
                break;
        }
    }
    return out;
}

template <class J>
Result<J> literalValue(std::string_view lit) {
    // One byte settles the kind, because Scanner has already accepted the whole literal. Anything
    // that is not a string, true, false or null is a number.
    switch (lit[0]) {
        case '"':
            return J(unquote(lit));
        case 't':
            return J(true);
        case 'f':
            return J(false);
        case 'n':
            return J(nullptr);
        default:
            break;
    }
    // Whole numbers become doubles too, so 9007199254740993 is read as 9007199254740992.
    double d = 0;
    auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as (nearly) zero; only magnitudes beyond the double range are refused.
        d = std::strtod(std::string(lit).c_str(), nullptr);
        // strtod gives 0 for 1e-400, which passes, and infinity for 1e400, which fails.
        if (std::isinf(d)) {
            return Fail(std::string(kMsgNumberRange) + std::string(lit) +
                        std::string(kMsgNumberRangeType));
        }
    }
    return J(d);
}

// Objects that keep text order are indexed from this many members on.
constexpr size_t kIndexFrom = 16;

// What a heap block of n bytes costs the allocator: its header, rounded to 16 bytes, and a page
// more for a block large enough to be mapped on its own.
constexpr size_t heapBlock(size_t n) {
    constexpr size_t kMapped = size_t{128} << 10;
    // Adding 23 before the division rounds up: 24 bytes count as 32, 25 bytes as 48.
    return (n + 8 + 15) / 16 * 16 + (n >= kMapped ? 4096 : 0);
}

// A string's heap beyond the object holding it: none while it fits the small-string buffer.
constexpr size_t stringHeap(size_t capacity) {
    // Where std::string takes 32 bytes the limit is 16: a capacity of 15 costs nothing, one of 16
    // costs heapBlock(17) = 32. The added byte is the terminator.
    return capacity < sizeof(std::string) / 2 ? 0 : heapBlock(capacity + 1);
}

// The memory a value takes beyond its node: its string or container, allocated apart.
template <class J>
size_t valueCost(const J& v) {
    // Capacity is what was allocated. unquote reserves the literal's full length, so it can exceed
    // the text when escapes shrink it.
    if (v.is_string()) {
        return heapBlock(sizeof(std::string)) +
               stringHeap(v.template get_ref<const std::string&>().capacity());
    }
    // The object type's size stands in for an array's too. Elements and members are not included;
    // put adds them one by one.
    if (v.is_object() || v.is_array()) {
        return heapBlock(sizeof(typename J::object_t));
    }
    return 0;
}

// Validates and builds in one pass over the scanner's ops; an explicit stack keeps deep
// nesting off the call stack. The memory built so far is counted as it grows (a list's or
// member table's node at twice its size, for the slack of their growth), and the parse stops
// once the count passes budget.
template <class J>
Result<J> parse(std::string_view text, size_t budget) {
    // One open container: what it holds so far and, for an object, the key waiting for its value.
    struct Frame {
        J value;
        std::string key;
        bool has_key = false;
        // Member positions of a large object that keeps text order, whose own lookup is a
        // linear search: with it a text of many members decodes in linear time.
        std::unordered_map<std::string, size_t> index;
    };
    Scanner scanner;
    std::vector<Frame> stack;
    J root;
    std::optional<Error> number_error;
    // Never goes down: a value replaced by a repeated name stays counted.
    size_t cost = sizeof(J);
    // Places a finished value: as the root when no container is open, else in the innermost one. A
    // nested container comes here when it closes, so its contents have been counted by then.
    auto put = [&](J v) {
        cost += valueCost(v);
        if (stack.empty()) {
            root = std::move(v);
            return;
        }
        Frame& top = stack.back();
        if (top.value.is_array()) {
            cost += 2 * sizeof(J);
            top.value.push_back(std::move(v));
        } else {
            // A member: a tree node or a table entry with its slack, and the name's heap.
            cost += heapBlock(sizeof(std::string) + sizeof(J) + 32) + stringHeap(top.key.size());
            if constexpr (std::is_same_v<J, OrderedValue>) {
                using Members = typename J::object_t::Container;
                // The ordered object is a list of pairs underneath. Reaching that list lets a
                // member be appended without the linear search operator[] makes.
                auto& members =
                    static_cast<Members&>(top.value.template get_ref<typename J::object_t&>());
                if (members.size() >= kIndexFrom) {
                    // Filled in one go when 16 members are in place and the next one arrives.
                    // After that each new member enters index and list together, and none is
                    // removed, so the stored positions stay right.
                    if (top.index.empty()) {
                        for (size_t i = 0; i < members.size(); ++i) {
                            top.index.emplace(members[i].first, i);
                        }
                    }
                    // The index entry, its bucket and the name's copy.
                    cost += heapBlock(sizeof(std::string) + 3 * sizeof(size_t)) +
                            2 * sizeof(void*) + stringHeap(top.key.size());
                    auto [at, fresh] = top.index.emplace(top.key, members.size());
                    if (fresh) {
                        members.emplace_back(top.key, std::move(v));
                    } else {
                        // A repeated name takes the new value but keeps its first position.
                        members[at->second].second = std::move(v);
                    }
                    top.has_key = false;
                    return;
                }
            }
            // Used for objects still below kIndexFrom, and for all of them when J is not
            // OrderedValue. A repeated name overwrites the earlier value here as well.
            top.value[top.key] = std::move(v);
            // Without this reset, finish would take the next key for a value.
            top.has_key = false;
        }
    };
    // Takes one whole literal. In an object with no key waiting it must be a key, and the scanner
    // has made sure that it is a string.
    auto finish = [&](std::string_view lit) {
        if (!stack.empty() && stack.back().value.is_object() && !stack.back().has_key) {
            stack.back().key = unquote(lit);
            stack.back().has_key = true;
            return;
        }
        auto v = literalValue<J>(lit);
        if (!v) {
            if (!number_error) {
                number_error = v.error();  // the decoder goes on and reports the first one
            }
            // A null takes the number's place so that a waiting key is used up and the rest is
            // still scanned. A syntax error further on is therefore reported ahead of the number.
            put(J());
            return;
        }
        put(std::move(*v));
    };
    // npos means that no literal is open.
    size_t lit_start = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        Op op = scanner.Step(static_cast<unsigned char>(text[i]));
        if (op == kError) {
            return Fail(scanner.Err());
        }
        if (op == kContinue) {
            continue;
        }
        // No op marks a literal's end; the first one other than kContinue shows it, so in [12] the
        // ']' completes 12. This must come before the switch, which would otherwise close the
        // array before its last element is in.
        if (lit_start != std::string_view::npos) {
            finish(text.substr(lit_start, i - lit_start));
            lit_start = std::string_view::npos;
        }
        switch (op) {
            case kBeginLiteral:
                lit_start = i;
                break;
            case kBeginObject:
                stack.push_back(Frame{J::object(), {}, false, {}});
                break;
            case kBeginArray:
                stack.push_back(Frame{J::array(), {}, false, {}});
                break;
            case kEndObject:
            case kEndArray: {
                // Moved out before pop_back destroys the frame, so that put finds the outer
                // container on top of the stack.
                J done = std::move(stack.back().value);
                stack.pop_back();
                put(std::move(done));
                break;
            }
            default:
                break;
        }
        // Checked after ops other than kContinue. A value is built first and counted afterwards,
        // so the count may pass the budget by that value before the parse stops.
        if (cost > budget) {
            return Fail(Error::WithDetail(fmt::format(kMsgTooLarge, budget, text.size()),
                                          TooLarge{budget}));
        }
    }
    // Goes before the last literal is taken, as it settles whether a trailing number is complete:
    // 12 is, 1e is not.
    if (scanner.Eof() == kError) {
        return Fail(scanner.Err());
    }
    if (lit_start != std::string_view::npos) {
        // A literal that runs to the very end of the text had no later byte to close it in the
        // loop.
        finish(text.substr(lit_start));
    }
    if (number_error) {
        return Fail(*number_error);
    }
    return root;
}

}  // namespace

// Stores the text unchecked; the subtype tells writeValue to treat it as JSON instead of base64
// data. Blanks outside strings are lost on writing, and an empty text is written as null.
OrderedValue Raw(std::string text) {
    return OrderedValue::binary(std::vector<uint8_t>(text.begin(), text.end()), kRawSubtype);
}

Result<std::string> Marshal(const Value& value) {
    return marshal(value);
}

Result<std::string> Marshal(const OrderedValue& value) {
    return marshal(value);
}

Result<std::string> Marshal(const Value& value, ExponentDigits digits) {
    return marshal(value, digits);
}

// On failure out keeps what was appended before the error; a caller that goes on using it has to
// cut it back.
Result<void> MarshalAppend(std::string& out, const Value& value) {
    return writeValue(out, value, ExponentDigits::kShortest);
}

Result<std::string> MarshalIndent(const Value& value,
                                  std::string_view prefix,
                                  std::string_view indent) {
    return marshalIndent(value, prefix, indent);
}

Result<std::string> MarshalIndent(const OrderedValue& value,
                                  std::string_view prefix,
                                  std::string_view indent) {
    return marshalIndent(value, prefix, indent);
}

void AppendQuoted(std::string& out, std::string_view s) {
    // A long string grows the text once, with room for some escapes, instead of by doubling,
    // which would hold the old and the new buffer at once.
    constexpr size_t kLong = size_t{1} << 20;
    // The 2 is for the quotes. A string of 1 MiB gets 64 KiB and 4096 bytes of spare room for
    // escapes.
    if (s.size() >= kLong && out.capacity() - out.size() < s.size() + 2) {
        out.reserve(out.size() + s.size() + s.size() / 16 + 4096);
    }
    out.push_back('"');
    size_t start = 0;
    size_t i = 0;
    const size_t n = s.size();
    // Copies the pending run that needs no escape, from start up to i. Each escape below flushes
    // first and then sets start behind the character it replaced.
    auto flush = [&] { out.append(s, start, i - start); };
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
                ++i;
                continue;
            }
            flush();
            switch (b) {
                case '"':
                case '\\':
                    out.push_back('\\');
                    out.push_back(static_cast<char>(b));
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    out.append("\\u00").push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xF]);
                    break;
            }
            start = ++i;
            continue;
        }
        auto [r, size] = DecodeRune(s.substr(i));
        if (r == 0xFFFD && size == 1) {
            flush();
            // Written as an escape, one for each invalid byte, so the output stays valid UTF-8
            // whatever s holds.
            out.append("\\ufffd");
            start = ++i;
            continue;
        }
        // Valid in JSON, but JavaScript engines before ES2019 read these two as line ends inside
        // string literals.
        if (r == 0x2028 || r == 0x2029) {
            flush();
            out.append("\\u202").push_back(kHex[r & 0xF]);
            i += size;
            start = i;
            continue;
        }
        i += size;
    }
    flush();
    out.push_back('"');
}

std::string FormatFloat(double value, ExponentDigits exponent) {
    if (!std::isfinite(value)) {
        return floatName(value);
    }
    // The shortest round-trip digits come from the scientific form; the fixed form of to_chars
    // would print the exact value of large doubles (…567168 instead of …567000).
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    double abs = std::fabs(value);
    // Very small and very large values use the exponent form. Zero is excepted, as it would pass
    // the first comparison and be written with an exponent.
    if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
        // to_chars writes at least two exponent digits (e-07); the shortest form drops the zero.
        size_t n = sci.size();
        // Turns 1e-07 into 1e-7. A positive exponent is at least 21 here and has no zero to drop.
        if (exponent == ExponentDigits::kShortest && n >= 4 && sci[n - 4] == 'e' &&
            sci[n - 3] == '-' && sci[n - 2] == '0') {
            sci.erase(n - 2, 1);
        }
        return sci;
    }
    size_t e_pos = sci.find('e');
    // The fixed form is rebuilt from the digits and this exponent: 1.2345e+03 has digits 12345 and
    // exponent 3, so the point goes after the fourth digit and gives 1234.5.
    int exp = std::stoi(sci.substr(e_pos + 1));
    std::string out;
    size_t start = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        start = 1;
    }
    std::string digits;
    for (size_t i = start; i < e_pos; ++i) {
        if (sci[i] != '.') {
            digits.push_back(sci[i]);
        }
    }
    // With a negative exponent zeros go in front: 1.5e-04 gives "0.", three zeros and 15, so
    // 0.00015. If the digits end before the point, zeros fill up: 1.5e+03 gives 15 and two zeros.
    if (exp < 0) {
        out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
        out.append(digits).append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(exp) + 1)
            .append(".")
            .append(digits, static_cast<size_t>(exp) + 1);
    }
    return out;
}

namespace detail {

// Prints the shortest digits that identify the float and reads those as a double. Widened
// directly, 0.1f would show as 0.10000000149011612; this way it stays 0.1.
double ShortestFloat32(float value) {
    if (!std::isfinite(value)) {
        return value;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), value);
    double d = 0;
    std::from_chars(buf, res.ptr, d);
    return d;
}

}  // namespace detail

// The limit for the overloads that take no budget. It grows in step with the text, and the fixed
// allowance gives short texts room.
size_t DecodeBudget(size_t text_size) {
    return kDecodeFactor * text_size + kDecodeAllowance;
}

Result<Value> Parse(std::string_view text) {
    return parse<Value>(text, DecodeBudget(text.size()));
}

Result<OrderedValue> ParseOrdered(std::string_view text) {
    return parse<OrderedValue>(text, DecodeBudget(text.size()));
}

// The caller sets the limit in bytes. It is held against the estimate parse keeps, not against
// measured memory.
Result<Value> Parse(std::string_view text, size_t budget) {
    return parse<Value>(text, budget);
}

Result<OrderedValue> ParseOrdered(std::string_view text, size_t budget) {
    return parse<OrderedValue>(text, budget);
}

}  // namespace kestrune::util::json
