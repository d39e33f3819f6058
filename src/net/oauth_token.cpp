/*
 * Builds the form-encoded POST that asks a token endpoint for an access token, and turns the
 * outcome of that exchange into a token or an error text. TokenRequest comes first; the caller
 * sends what it returns and passes the result to TokenAnswer with the same credentials, whose URL
 * goes into the status error. RefreshAt then turns the token's lifetime into the moment to fetch
 * the next one. Nothing is kept between these calls, so the token and its renewal time are the
 * caller's to hold.
 */
#include "net/oauth_token.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "net/url.h"
#include "util/json.h"
#include "util/redact.h"

namespace kestrune::net::oauth {
namespace {

constexpr std::string_view kMsgToken = "oauth token: ";
constexpr std::string_view kMsgStatus = "oauth token: {} answered {}: {}";
constexpr std::string_view kMsgNotJson = "oauth token: the answer is not a JSON object";
constexpr std::string_view kMsgNoToken = "oauth token: the answer has no access_token";
constexpr std::string_view kMsgBadExpiry = "oauth token: expires_in is not a number of seconds";

// An error answer is quoted up to this length, secrets redacted.
constexpr size_t kQuotedAnswer = 256;
// Token answers are small; a larger one is not a token endpoint.
constexpr size_t kMaxAnswer = size_t{1} << 20;

// The name is written as it stands, so it must need no escaping, as the fixed names passed below
// do. The value is escaped so that a '&' or '=' inside a secret cannot start another field: "a&b"
// goes out as "a%26b".
void addField(std::string& form, std::string_view name, std::string_view value) {
    if (!form.empty()) {
        form += '&';
    }
    form += name;
    form += '=';
    form += url::QueryEscape(value);
}

// Accepts an integer, a float (3600.9 gives 3600) or a whole number in text; other JSON types give
// nullopt. Negative numbers pass through here and are turned down by TokenAnswer.
std::optional<int64_t> seconds(const util::json::Value& value) {
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        return static_cast<int64_t>(value.get<double>());
    }
    if (value.is_string()) {
        // Some servers send the number as text.
        const auto& text = value.get_ref<const std::string&>();
        int64_t n = 0;
        // from_chars reports success once it has read some digits, so the end pointer is compared
        // too: "3600s" stops at the 's' and is rejected.
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) {
            return n;
        }
    }
    return std::nullopt;
}

std::string base64(std::string_view data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes make 24 bits, read as four 6-bit indexes into the alphabet: "a:b" gives 24, 19,
    // 41, 34, which is "YTpi".
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t n = (static_cast<uint8_t>(data[i]) << 16) |
                           (static_cast<uint8_t>(data[i + 1]) << 8) |
                           static_cast<uint8_t>(data[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes are left over; the missing ones count as zero bits and '=' fills the group
    // up to four characters: "a" gives "YQ==", "a:" gives "YTo=".
    if (i < data.size()) {
        uint32_t n = static_cast<uint8_t>(data[i]) << 16;
        if (i + 1 < data.size()) {
            n |= static_cast<uint8_t>(data[i + 1]) << 8;
        }
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

std::string BasicAuthorization(std::string_view user, std::string_view password) {
    std::string pair(user);
    pair += ':';
    pair += password;
    return "Basic " + base64(pair);
}

http::Request TokenRequest(const ClientCredentials& credentials) {
    std::string form;
    addField(form, "grant_type", "client_credentials");
    http::Request request;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Accept", "application/json"}};
    // The id and secret travel either in the header or in the form, not in both. Escaping turns a
    // ':' in the id into "%3A", so the first colon of the joined pair is the separator.
    if (credentials.BasicAuth) {
        // The client authentication scheme form-encodes both parts first.
        request.headers.emplace_back(
            "Authorization", BasicAuthorization(url::QueryEscape(credentials.ClientId),
                                                url::QueryEscape(credentials.ClientSecret)));
    } else {
        addField(form, "client_id", credentials.ClientId);
        addField(form, "client_secret", credentials.ClientSecret);
    }
    if (!credentials.Audience.empty()) {
        addField(form, "audience", credentials.Audience);
    }
    if (!credentials.Scope.empty()) {
        addField(form, "scope", credentials.Scope);
    }
    request.method = "POST";
    request.url = credentials.TokenURL;
    request.body = std::move(form);
    request.timeout = credentials.Timeout;
    request.max_body = kMaxAnswer;
    return request;
}

Result<AccessToken> TokenAnswer(const ClientCredentials& credentials,
                                Result<http::Response> answer) {
    if (!answer) {
        return Wrap(kMsgToken, "", answer.error());
    }
    if (answer->status < 200 || answer->status > 299) {
        std::string quoted = answer->body.substr(0, kQuotedAnswer);
        return Fail(fmt::format(fmt::runtime(kMsgStatus), credentials.TokenURL, answer->status,
                                util::RedactText(quoted)));
    }
    // Parsing runs with exceptions off, so malformed text yields a discarded value instead of a
    // throw. That value is not an object either, and the one check below covers it together with
    // arrays and plain scalars.
    auto parsed = util::json::Value::parse(answer->body, nullptr, false);
    if (!parsed.is_object()) {
        return Fail(std::string(kMsgNotJson));
    }
    auto token = parsed.find("access_token");
    if (token == parsed.end() || !token->is_string() || token->get<std::string>().empty()) {
        return Fail(std::string(kMsgNoToken));
    }
    AccessToken out;
    out.Value = token->get<std::string>();
    // A null expires_in counts as absent and leaves ExpiresIn unset; a value that is present but
    // unreadable or negative fails the whole answer.
    if (auto expiry = parsed.find("expires_in"); expiry != parsed.end() && !expiry->is_null()) {
        auto secs = seconds(*expiry);
        if (!secs || *secs < 0) {
            return Fail(std::string(kMsgBadExpiry));
        }
        out.ExpiresIn = std::chrono::seconds(*secs);
    }
    return out;
}

std::chrono::steady_clock::time_point RefreshAt(std::chrono::steady_clock::time_point now,
                                                const AccessToken& token) {
    using Duration = std::chrono::steady_clock::duration;
    // Without a lifetime the renewal time is the largest time point, so a comparison with the
    // clock does not come due.
    if (!token.ExpiresIn) {
        return std::chrono::steady_clock::time_point::max();
    }
    auto lifetime = std::chrono::duration_cast<Duration>(*token.ExpiresIn);
    // A 3600 s token keeps the 30 s margin and is renewed after 3570 s; a 40 s token gets a margin
    // of 20 s and is renewed after 20 s. Capping the margin at half the lifetime keeps the result
    // from falling before now.
    auto margin =
        std::min<Duration>(std::chrono::duration_cast<Duration>(kRefreshMargin), lifetime / 2);
    return now + (lifetime - margin);
}

}  // namespace kestrune::net::oauth
