/*
 * Renders times and field values as log text and decides which values need quotes. The functions
 * hold no state and do not depend on each other; ValueText leaves its work to util::PlainText.
 */
#include "logger/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "util/plain_text.h"

namespace kestrune::logger {

namespace {

bool isPlainChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '/':
        case '@':
        case '^':
        case '+':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
    for (char c : s) {
        // The cast gives bytes above 127 positive values; they match no case, so non-ASCII UTF-8
        // text is quoted.
        if (!isPlainChar(static_cast<unsigned char>(c))) {
            return true;
        }
    }
    return false;
}

std::string ValueText(const util::json::Value& value) {
    return util::PlainText(value);
}

std::string FormatTime(std::chrono::system_clock::time_point tp) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(tp);
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    if (tm.tm_gmtoff == 0) {
        out.push_back('Z');
        return out;
    }
    // The sign is dropped before splitting, so that hours and minutes both come out positive:
    // -12600 seconds become 210 minutes, printed as -03:30.
    const long offset_minutes = std::labs(tm.tm_gmtoff) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+',
                   offset_minutes / 60, offset_minutes % 60);
    return out;
}

}  // namespace kestrune::logger
