#include "config/print.h"

namespace kestrune::config {

namespace {

constexpr std::string_view kMsgMarshalError = "[CONFIG] JSON marshal error: ";
constexpr std::string_view kPasswordMask = "******";

}  // namespace

std::string MaskPassword(const std::string& password) {
    return password.empty() ? std::string() : std::string(kPasswordMask);
}

void WriteIndented(const Result<std::string>& text, std::ostream& out) {
    if (!text) {
        out << kMsgMarshalError << text.error().Text();
        out.flush();
        return;
    }
    out << *text << '\n';
    out.flush();
}

}  // namespace kestrune::config
