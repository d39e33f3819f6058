#include "config/print.h"

namespace kestrune::config {

namespace {

constexpr std::string_view kMsgMarshalError = "[CONFIG] JSON marshal error: ";
constexpr std::string_view kPasswordMask = "******";
constexpr std::string_view kSecretMask = "***";

}  // namespace

std::string MaskPassword(const std::string& password) {
    return password.empty() ? std::string() : std::string(kPasswordMask);
}

std::string MaskSecret(const std::string& secret) {
    return secret.empty() ? std::string() : std::string(kSecretMask);
}

void MaskProfiles(Webhook& webhook) {
    for (auto& [name, profile] : webhook.Profiles) {
        auto& auth = profile.Auth;
        for (std::string* secret : {&auth.Password, &auth.Token, &auth.Value, &auth.ClientSecret}) {
            *secret = MaskSecret(*secret);
        }
    }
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
