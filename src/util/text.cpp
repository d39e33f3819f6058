#include "util/text.h"

#include <algorithm>

namespace kestrune::util {

std::string ToLowerASCII(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), LowerASCII);
    return out;
}

std::string ToUpperASCII(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), UpperASCII);
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerASCII(x) == LowerASCII(y);
           });
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
    const auto first = s.find_first_not_of(cutset);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

std::string_view TrimSpace(std::string_view s) {
    return Trim(s, " \t\n\v\f\r");
}

std::string CanonicalHeaderKey(std::string_view name) {
    constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
    for (char c : name) {
        const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || kTokenExtra.find(c) != std::string_view::npos;
        if (!token) {
            return std::string(name);
        }
    }
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = upper ? UpperASCII(c) : LowerASCII(c);
        upper = c == '-';
    }
    return out;
}

}  // namespace kestrune::util
