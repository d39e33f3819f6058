#include "util/redact.h"
#include "util/text.h"

#include <array>
#include <cctype>

namespace kestrune::util {
namespace {

constexpr std::array<std::string_view, 4> kSecretNames = {"authorization", "proxy-authorization",
                                                          "cookie", "set-cookie"};
constexpr std::array<std::string_view, 7> kSecretParts = {"token",   "secret", "password", "passwd",
                                                          "api-key", "apikey", "api_key"};
constexpr std::string_view kRedactedString = "\"***\"";

// Where a URL's authority ends: the path, query or fragment starts, or the text around it goes on.
bool endsAuthority(char c) {
    return c == '/' || c == '?' || c == '#' || IsSpace(c);
}

bool allDigits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Appends text with every "scheme://user:password@" password replaced. The last "@" of the
// authority separates the userinfo, so a password holding "@" is masked whole. With cut (the
// text breaks off here) an authority running to the end without "@" but with a ':' not followed
// by a port may be a password whose "@" was cut away: it is masked too.
void appendMaskingURLs(std::string_view text, std::string& out, bool cut = false) {
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t scheme_end = text.find("://", pos);
        if (scheme_end == std::string_view::npos) {
            break;
        }
        const size_t start = scheme_end + 3;
        size_t end = start;
        while (end < text.size() && !endsAuthority(text[end])) {
            ++end;
        }
        const std::string_view authority = text.substr(start, end - start);
        const size_t at = authority.rfind('@');
        const size_t colon = authority.find(':');
        const bool cut_short = cut && end == text.size() && at == std::string_view::npos &&
                               !authority.empty() && authority.front() != '[' &&
                               colon != std::string_view::npos && colon + 1 < authority.size() &&
                               !allDigits(authority.substr(colon + 1));
        if (colon != std::string_view::npos && at != std::string_view::npos && colon < at &&
            colon + 1 < at) {
            out.append(text.substr(pos, start + colon + 1 - pos));
            out.append(kRedacted);
            out.append(text.substr(start + at, end - (start + at)));
        } else if (cut_short) {
            out.append(text.substr(pos, start + colon + 1 - pos));
            out.append(kRedacted);
        } else {
            out.append(text.substr(pos, end - pos));
        }
        pos = end;
    }
    if (pos < text.size()) {
        out.append(text.substr(pos));
    }
}

// The end of the JSON string starting at text[start] == '"' (just past its closing quote), or the
// end of the text when it is cut short (closed then false).
size_t stringEnd(std::string_view text, size_t start, bool* closed) {
    size_t i = start + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
        } else if (text[i] == '"') {
            *closed = true;
            return i + 1;
        } else {
            ++i;
        }
    }
    *closed = false;
    return text.size();
}

// A member name's characters for matching: escapes decoded so that "p\u0061ssword" matches too;
// characters outside ASCII cannot be part of a secret name and stand in as '?'.
std::string decodeName(std::string_view inner) {
    if (inner.find('\\') == std::string_view::npos) {
        return std::string(inner);
    }
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != '\\' || i + 1 >= inner.size()) {
            out.push_back(inner[i]);
            continue;
        }
        const char e = inner[++i];
        if (e == 'u' && i + 4 < inner.size()) {
            int code = 0;
            bool ok = true;
            for (size_t k = 1; k <= 4 && ok; ++k) {
                const int d = HexValue(inner[i + k]);
                ok = d >= 0;
                code = code * 16 + d;
            }
            if (ok) {
                out.push_back(code < 0x80 ? static_cast<char>(code) : '?');
                i += 4;
                continue;
            }
        }
        out.push_back(e);
    }
    return out;
}

// The end of the JSON value starting at text[start] (objects and lists balanced, strings whole,
// other values up to the next delimiter); the end of the text when the value is cut short.
size_t valueEnd(std::string_view text, size_t start) {
    if (start >= text.size()) {
        return start;
    }
    bool closed = false;
    const char first = text[start];
    if (first == '"') {
        return stringEnd(text, start, &closed);
    }
    if (first == '{' || first == '[') {
        int depth = 0;
        size_t i = start;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                i = stringEnd(text, i, &closed);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
            ++i;
        }
        return text.size();
    }
    size_t i = start;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !IsSpace(text[i])) {
        ++i;
    }
    return i;
}

// True when name ends with word and a separator (any character but a letter or digit) stands
// before it: "headers_authorization", "x.cookie", but not "nocookie".
bool endsAfterSeparator(std::string_view name, std::string_view word) {
    if (name.size() <= word.size() || name.substr(name.size() - word.size()) != word) {
        return false;
    }
    const auto before = static_cast<unsigned char>(name[name.size() - word.size() - 1]);
    return std::isalnum(before) == 0;
}

bool isLiteralChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
           c == 'E';
}

bool isNumber(std::string_view s) {
    if (s.empty() || !(s.front() == '-' || (s.front() >= '0' && s.front() <= '9'))) {
        return false;
    }
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
            return false;
        }
    }
    return true;
}

// Whether a JSON value starts at text[start]: a string, object or list, or a literal (number,
// true, false, null) that a delimiter or the end of the text follows. A bare word, as in
// `Post "https://h/oauth/token": context deadline exceeded`, is prose, not a member's value. A
// literal cut short by the end of the text counts when it could be the start of one.
bool jsonValueAt(std::string_view text, size_t start) {
    if (start >= text.size()) {
        return false;
    }
    const char first = text[start];
    if (first == '"' || first == '{' || first == '[') {
        return true;
    }
    size_t end = start;
    while (end < text.size() && isLiteralChar(text[end])) {
        ++end;
    }
    const std::string_view literal = text.substr(start, end - start);
    if (end == text.size()) {
        for (std::string_view word : {"true", "false", "null"}) {
            if (!literal.empty() && word.substr(0, literal.size()) == literal) {
                return true;
            }
        }
        return isNumber(literal);
    }
    if (!(isNumber(literal) || literal == "true" || literal == "false" || literal == "null")) {
        return false;
    }
    while (end < text.size() && IsSpace(text[end])) {
        ++end;
    }
    return end == text.size() || text[end] == ',' || text[end] == '}' || text[end] == ']';
}

}  // namespace

bool IsSecretName(std::string_view name) {
    const std::string lower = ToLowerASCII(name);
    for (std::string_view exact : kSecretNames) {
        if (lower == exact || endsAfterSeparator(lower, exact)) {
            return true;
        }
    }
    for (std::string_view part : kSecretParts) {
        if (lower.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string RedactText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t quote = text.find('"', i);
        if (quote == std::string_view::npos) {
            appendMaskingURLs(text.substr(i), out, true);
            break;
        }
        appendMaskingURLs(text.substr(i, quote - i), out);
        bool closed = false;
        const size_t end = stringEnd(text, quote, &closed);
        const std::string_view token = text.substr(quote, end - quote);
        size_t colon = end;
        while (colon < text.size() && IsSpace(text[colon])) {
            ++colon;
        }
        size_t value = colon + 1;
        while (value < text.size() && IsSpace(text[value])) {
            ++value;
        }
        if (closed && colon < text.size() && text[colon] == ':' &&
            (value == text.size() || jsonValueAt(text, value)) &&
            IsSecretName(decodeName(token.substr(1, token.size() - 2)))) {
            out.append(text.substr(quote, value - quote));  // name, blanks, ':', blanks
            const size_t value_end = valueEnd(text, value);
            if (value_end > value) {
                out.append(kRedactedString);
            }
            i = value_end;
            continue;
        }
        appendMaskingURLs(token, out, !closed);
        i = end;
    }
    return out;
}

json::Value RedactJson(const json::Value& value) {
    switch (value.type()) {
        case json::Value::value_t::object: {
            json::Value out = json::Value::object();
            for (const auto& [name, member] : value.items()) {
                out[name] =
                    IsSecretName(name) ? json::Value(std::string(kRedacted)) : RedactJson(member);
            }
            return out;
        }
        case json::Value::value_t::array: {
            json::Value out = json::Value::array();
            for (const auto& item : value) {
                out.push_back(RedactJson(item));
            }
            return out;
        }
        case json::Value::value_t::string:
            return RedactText(value.get_ref<const std::string&>());
        default:
            return value;
    }
}

}  // namespace kestrune::util
