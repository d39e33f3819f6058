#include "util/bounded_text.h"

#include "util/plain_text.h"

namespace kestrune::util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char32_t kRuneError = 0xFFFD;

}  // namespace

std::string BoundedText(std::string_view s, std::size_t max_bytes) {
    std::string out;
    out.reserve(s.size() < max_bytes ? s.size() : max_bytes);
    // Where the text is cut when it turns out too long: the last boundary at which "…" still
    // fits within the bound.
    std::size_t cut = 0;
    const std::size_t room = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
    for (std::size_t i = 0; i < s.size();) {
        auto [rune, width] = DecodeRune(s.substr(i));
        const bool invalid = rune == kRuneError && width == 1;
        const std::string_view piece = invalid ? kReplacement : s.substr(i, width);
        if (out.size() + piece.size() > max_bytes) {
            out.resize(cut);
            if (kEllipsis.size() <= max_bytes) {
                out.append(kEllipsis);
            }
            return out;
        }
        out.append(piece);
        if (out.size() <= room) {
            cut = out.size();
        }
        i += width;
    }
    return out;
}

}  // namespace kestrune::util
