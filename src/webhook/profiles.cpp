/*
 * Turns the webhook profile records of the configuration into checked credentials bound to hosts,
 * and puts them on outgoing requests. LoadProfiles builds a whole set or fails, and SetProfiles
 * swaps that set in behind a mutex. For a call, ProfileFor picks a profile by name and refuses
 * hosts outside its patterns, then ApplyProfile adds the header or query credential, the TLS file
 * paths and the redirect rule. With oauth2 the header comes later: the token from TokenCache::Get
 * goes on through SetToken. Redacted and Scrub mask the same credentials in requests and text that
 * are to be shown.
 */
#include "webhook/profiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "metrics/service.h"
#include "util/plain_text.h"
#include "util/redact.h"
#include "util/text.h"
#include "webhook/webhook.h"

namespace kestrune::webhook {
namespace {

// The two host messages are fragments: Read puts the key and index before them, as in
// "Webhook.Profiles.crm: Hosts[0] has a port outside 1-65535".
constexpr std::string_view kMsgBadHost = "is not a host name, host:port or *.domain";
constexpr std::string_view kMsgBadPort = "has a port outside 1-65535";
constexpr std::string_view kMsgPrefix = "Webhook.Profiles.{}: ";
constexpr std::string_view kMsgNoHosts = "Hosts is required (at least one host)";
constexpr std::string_view kMsgRequired = "{} is required";
constexpr std::string_view kMsgEitherSecret = "{} or {} is required";
constexpr std::string_view kMsgBothSecrets = "set only one of {} and {}";
constexpr std::string_view kMsgUnreadable = "{} cannot be read: {}";
constexpr std::string_view kMsgBadType = "Auth.Type must be basic, bearer, apikey or oauth2";
constexpr std::string_view kMsgNoType = "Auth.Type is required when Auth has other keys";
constexpr std::string_view kMsgBadIn = "Auth.In must be header or query";
constexpr std::string_view kMsgBadName = "Auth.Name is not a valid header name";
constexpr std::string_view kMsgBadClientAuth = "Auth.ClientAuth must be body or basic";
constexpr std::string_view kMsgBadTokenURL = "Auth.TokenURL is not an http or https URL";
constexpr std::string_view kMsgPair = "ClientCertificate and ClientKey go together";
constexpr std::string_view kMsgNoLoad = "{} does not load: {}";
constexpr std::string_view kMsgKeyMismatch = "ClientKey does not belong to ClientCertificate";
constexpr std::string_view kMsgUnknown = "unknown webhook profile {} for host {}";
constexpr std::string_view kMsgOutside = "webhook profile {} may not be used for host {}";
constexpr std::string_view kMsgNoLoop = "event loop closed";
constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kMask = "***";

// Brings a host to the form ParseHostPattern stores, lower case without the final root dot, so
// "API.Example.com." and "api.example.com" compare equal.
std::string lowerHost(std::string_view host) {
    std::string out = util::ToLowerASCII(host);
    if (!out.empty() && out.back() == '.') {
        out.pop_back();
    }
    return out;
}

// Expects lower-case input, as an upper-case letter is refused. The colon is let through for IPv6
// addresses, whose brackets and port the caller has already taken off.
bool validHostName(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == ':';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Gives the port a call would really use, so a pattern with port 443 also matches an https URL
// that names no port. Every scheme other than https counts as port 80.
std::string defaultPort(const net::url::URL& target) {
    std::string port = target.Port();
    if (!port.empty()) {
        return port;
    }
    return target.scheme == "https" ? "443" : "80";
}

// The query without the pairs whose name is name.
std::string withoutPair(std::string_view query, std::string_view name) {
    std::string kept;
    std::size_t start = 0;
    // The bound is <= so that the last pair, which no '&' follows, is still handled; after it
    // start is size + 1 and the loop ends. With name "key", "a=1&key=x&b=2" becomes "a=1&b=2".
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        std::string_view pair = query.substr(start, end - start);
        std::string_view key = pair.substr(0, pair.find('='));
        // Names are compared decoded, so a percent-encoded spelling of the name is removed too. A
        // name that does not decode is kept, and kept pairs are copied as written, without
        // encoding them again.
        auto decoded = net::url::QueryUnescape(key);
        if (!pair.empty() && !(decoded && *decoded == name)) {
            if (!kept.empty()) {
                kept += '&';
            }
            kept += pair;
        }
        start = end + 1;
    }
    return kept;
}

// Replaces every pair of that name with a single one at the end of the query. The value must
// already be escaped, which lets Redacted pass the mask as plain asterisks.
void putQuery(net::http::Request& request, std::string_view name, std::string_view escaped_value) {
    if (!request.parsed_url) {
        auto parsed = net::url::Parse(request.url);
        if (!parsed) {
            // A URL that does not parse leaves the request as it was, without the parameter.
            return;
        }
        request.parsed_url = std::move(*parsed);
    }
    auto& target = *request.parsed_url;
    std::string query = withoutPair(target.raw_query, name);
    if (!query.empty()) {
        query += '&';
    }
    query += net::url::QueryEscape(name);
    query += '=';
    query += escaped_value;
    target.raw_query = std::move(query);
    // The text form is rebuilt from the parsed one so that both carry the same query.
    request.url = target.String();
}

// Header names are case-insensitive, so an "authorization" already on the request is removed as
// well; otherwise two credentials would go out together.
void putHeader(net::http::Request& request, const std::string& name, const std::string& value) {
    std::erase_if(request.headers,
                  [&name](const auto& header) { return util::EqualFold(header.first, name); });
    request.headers.emplace_back(name, value);
}

// Loads PEM files the way the TLS library will, so a bad file stops the start, not a job.
struct PemFiles {
    std::unique_ptr<X509, void (*)(X509*)> cert{nullptr, X509_free};
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, EVP_PKEY_free};
};

// Reads the newest entry of OpenSSL's per-thread error queue and then empties the queue, so that a
// later failure is not reported with this one's reason. An empty queue, or a code without a reason
// text, gives "no PEM data".
std::string sslReason() {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? std::string(reason) : std::string("no PEM data");
}

// An encrypted key is refused rather than prompting on the terminal.
int noPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
    return 0;
}

// Reads the first certificate in the file; anything after it is not looked at here.
Result<std::unique_ptr<X509, void (*)(X509*)>> loadCertificate(const std::string& path) {
    std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new_file(path.c_str(), "r"), BIO_free_all);
    if (!bio) {
        return Fail(sslReason());
    }
    std::unique_ptr<X509, void (*)(X509*)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr), X509_free);
    if (!cert) {
        return Fail(sslReason());
    }
    return cert;
}

Result<std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>> loadKey(const std::string& path) {
    std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new_file(path.c_str(), "r"), BIO_free_all);
    if (!bio) {
        return Fail(sslReason());
    }
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
    if (!key) {
        return Fail(sslReason());
    }
    return key;
}

// Resolves the profile from its record; errors name the key only.
class ProfileReader {
public:
    // Keeps references to both arguments, so they must outlive the reader. Use a new reader for
    // each profile, because secrets_ collects values and is not reset.
    ProfileReader(const std::string& name, const ReadFileFunc& read) : name_(name), read_(read) {}

    // Stops at the first error, in the order hosts, auth, TLS, and returns a profile only when all
    // three are good. The hosts are required because they limit where the credentials may go.
    Result<std::shared_ptr<Profile>> Read(const config::WebhookProfile& cfg) {
        auto profile = std::make_shared<Profile>();
        profile->name = name_;
        if (!cfg.Hosts || cfg.Hosts->empty()) {
            return fail(std::string(kMsgNoHosts));
        }
        for (std::size_t i = 0; i < cfg.Hosts->size(); ++i) {
            auto pattern = ParseHostPattern((*cfg.Hosts)[i]);
            if (!pattern) {
                return fail(fmt::format("Hosts[{}] {}", i, pattern.error().Text()));
            }
            profile->hosts.push_back(std::move(*pattern));
        }
        if (auto auth = readAuth(cfg.Auth, *profile); !auth) {
            return Fail(auth.error());
        }
        if (auto tls = readTLS(cfg, *profile); !tls) {
            return Fail(tls.error());
        }
        return profile;
    }

private:
    tl::unexpected<Error> fail(const std::string& text) const {
        return Fail(fmt::format(fmt::runtime(kMsgPrefix), name_) + text);
    }

    // The secret from its key or its file; required unless optional.
    Result<std::string> secret(const std::string& value,
                               const std::string& file,
                               std::string_view key) {
        // The file variant's key is the plain key plus "File": "Auth.Password" gives
        // "Auth.PasswordFile".
        const std::string file_key = std::string(key) + "File";
        if (!value.empty() && !file.empty()) {
            return fail(fmt::format(fmt::runtime(kMsgBothSecrets), key, file_key));
        }
        if (!file.empty()) {
            auto content = read_(file);
            if (!content) {
                return fail(
                    fmt::format(fmt::runtime(kMsgUnreadable), file_key, content.error().Text()));
            }
            // An empty file counts as a missing secret, so an empty credential is refused from
            // either source.
            if (content->empty()) {
                return fail(fmt::format(fmt::runtime(kMsgRequired), key));
            }
            return content;
        }
        if (value.empty()) {
            return fail(fmt::format(fmt::runtime(kMsgEitherSecret), key, file_key));
        }
        return value;
    }

    Result<void> required(const std::string& value, std::string_view key) const {
        if (value.empty()) {
            return fail(fmt::format(fmt::runtime(kMsgRequired), key));
        }
        return {};
    }

    Result<void> readAuth(const config::WebhookAuth& auth, Profile& profile) {
        const std::string type = util::ToLowerASCII(auth.Type);
        if (type.empty()) {
            // Without a type no other auth key may be set. Comparing the JSON of the record with
            // that of a blank one covers all serialized keys at once, so a forgotten Type is
            // reported instead of the calls going out without credentials.
            config::WebhookAuth blank;
            blank.Type = auth.Type;
            auto given = util::json::Marshal(auth);
            auto bare = util::json::Marshal(blank);
            if (!given || !bare || *given != *bare) {
                return fail(std::string(kMsgNoType));
            }
            profile.type = AuthType::kNone;
            return {};
        }
        if (type == "basic") {
            if (auto ok = required(auth.Username, "Auth.Username"); !ok) {
                return ok;
            }
            auto password = secret(auth.Password, auth.PasswordFile, "Auth.Password");
            if (!password) {
                return Fail(password.error());
            }
            profile.type = AuthType::kBasic;
            profile.header = std::string(kAuthorization);
            profile.header_value = net::oauth::BasicAuthorization(auth.Username, *password);
            secrets_.push_back(*password);
            // The first 6 characters are "Basic " with its space. The rest is listed as a secret
            // of its own, because the password can be decoded from it and a search for the plain
            // password would not find it.
            secrets_.push_back(profile.header_value.substr(6));  // the base64 pair
            return finishSecrets(profile);
        }
        if (type == "bearer") {
            auto token = secret(auth.Token, auth.TokenFile, "Auth.Token");
            if (!token) {
                return Fail(token.error());
            }
            profile.type = AuthType::kBearer;
            profile.header = std::string(kAuthorization);
            profile.header_value = "Bearer " + *token;
            secrets_.push_back(*token);
            return finishSecrets(profile);
        }
        if (type == "apikey") {
            if (auto ok = required(auth.Name, "Auth.Name"); !ok) {
                return ok;
            }
            const std::string in = util::ToLowerASCII(auth.In);
            // An empty In means header, as only "query" takes the other branch below.
            if (!in.empty() && in != "header" && in != "query") {
                return fail(std::string(kMsgBadIn));
            }
            auto value = secret(auth.Value, auth.ValueFile, "Auth.Value");
            if (!value) {
                return Fail(value.error());
            }
            profile.type = AuthType::kApiKey;
            if (in == "query") {
                profile.query_name = auth.Name;
                profile.query_value = *value;
            } else {
                // The name goes into the request as a header name, so it must be an HTTP token. A
                // query name needs no such check, since putQuery escapes it.
                if (!net::http::IsToken(auth.Name)) {
                    return fail(std::string(kMsgBadName));
                }
                profile.header = auth.Name;
                profile.header_value = *value;
            }
            secrets_.push_back(*value);
            return finishSecrets(profile);
        }
        if (type == "oauth2") {
            if (auto ok = required(auth.TokenURL, "Auth.TokenURL"); !ok) {
                return ok;
            }
            auto url = net::url::Parse(auth.TokenURL);
            if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
                return fail(std::string(kMsgBadTokenURL));
            }
            if (auto ok = required(auth.ClientId, "Auth.ClientId"); !ok) {
                return ok;
            }
            auto client_secret =
                secret(auth.ClientSecret, auth.ClientSecretFile, "Auth.ClientSecret");
            if (!client_secret) {
                return Fail(client_secret.error());
            }
            const std::string client_auth = util::ToLowerASCII(auth.ClientAuth);
            // An empty ClientAuth means body: BasicAuth below becomes true for "basic" alone.
            if (!client_auth.empty() && client_auth != "body" && client_auth != "basic") {
                return fail(std::string(kMsgBadClientAuth));
            }
            net::oauth::ClientCredentials credentials;
            credentials.TokenURL = auth.TokenURL;
            credentials.ClientId = auth.ClientId;
            credentials.ClientSecret = *client_secret;
            credentials.Scope = auth.Scope;
            credentials.Audience = auth.Audience;
            credentials.BasicAuth = client_auth == "basic";
            profile.type = AuthType::kOAuth2;
            // Only the header's name is set, without a value. ApplyProfile skips it for oauth2,
            // SetToken fills it in for each call, and Redacted uses the name to mask it.
            profile.header = std::string(kAuthorization);
            // The cache must be owned by a shared_ptr, because Get calls shared_from_this to stay
            // alive during a fetch.
            profile.tokens = std::make_shared<TokenCache>(name_, std::move(credentials));
            secrets_.push_back(*client_secret);
            return finishSecrets(profile);
        }
        return fail(std::string(kMsgBadType));
    }

    // Each secret is also looked for as a query parameter and in a URL would carry it.
    Result<void> finishSecrets(Profile& profile) {
        for (const auto& value : secrets_) {
            // An empty entry would match at every position in Scrub, whose loop would then grow
            // the text without end.
            if (value.empty()) {
                continue;
            }
            profile.secrets.push_back(value);
            const std::string escaped = net::url::QueryEscape(value);
            // The escaped form is added only when it differs: a secret "a&b" is listed a second
            // time as "a%26b", while "abc" is listed once.
            if (escaped != value) {
                profile.secrets.push_back(escaped);
            }
        }
        return {};
    }

    // Loads the files only to check them: the parsed objects are freed on return and the profile
    // keeps the paths. A file changed afterwards is therefore not covered by this check.
    Result<void> readTLS(const config::WebhookProfile& cfg, Profile& profile) {
        if (cfg.ClientCertificate.empty() != cfg.ClientKey.empty()) {
            return fail(std::string(kMsgPair));
        }
        if (!cfg.ClientCertificate.empty()) {
            auto cert = loadCertificate(cfg.ClientCertificate);
            if (!cert) {
                return fail(fmt::format(fmt::runtime(kMsgNoLoad), "ClientCertificate",
                                        cert.error().Text()));
            }
            auto key = loadKey(cfg.ClientKey);
            if (!key) {
                return fail(fmt::format(fmt::runtime(kMsgNoLoad), "ClientKey", key.error().Text()));
            }
            // Certificate and key can each load and still not belong together, so the pair is
            // compared too. The error queue is emptied on a mismatch so that the entry does not
            // turn up in a later error.
            if (X509_check_private_key(cert->get(), key->get()) != 1) {
                ERR_clear_error();
                return fail(std::string(kMsgKeyMismatch));
            }
            profile.client_certificate = cfg.ClientCertificate;
            profile.client_key = cfg.ClientKey;
        }
        if (!cfg.CaCertificate.empty()) {
            auto ca = loadCertificate(cfg.CaCertificate);
            if (!ca) {
                return fail(
                    fmt::format(fmt::runtime(kMsgNoLoad), "CaCertificate", ca.error().Text()));
            }
            profile.ca_certificate = cfg.CaCertificate;
        }
        return {};
    }

    const std::string& name_;
    const ReadFileFunc& read_;
    // Raw secrets gathered by readAuth; finishSecrets turns them into the profile's list for
    // Scrub.
    std::vector<std::string> secrets_;
};

std::mutex profiles_mutex;  // guards profiles
std::shared_ptr<const ProfileSet> profiles = std::make_shared<const ProfileSet>();

// Hands out a shared copy of the pointer under the lock. The set itself is const and is not
// changed after publishing, so callers read it without the lock, even while SetProfiles puts
// another in place.
std::shared_ptr<const ProfileSet> currentProfiles() {
    std::scoped_lock lock(profiles_mutex);
    return profiles;
}

}  // namespace

// Splits a pattern into subdomain flag, host and port, all in lower case: "*.Example.com:8443"
// gives subdomains, "example.com" and "8443". Without a port the field stays empty, which
// HostMatches takes as any port.
Result<HostPattern> ParseHostPattern(std::string_view text) {
    HostPattern pattern;
    std::string rest = util::ToLowerASCII(text);
    if (rest.rfind("*.", 0) == 0) {
        pattern.subdomains = true;
        rest.erase(0, 2);
    }
    std::string port;
    // Brackets separate an IPv6 address from its port: "[::1]:443" gives host "::1" and port
    // "443". Only a colon and a port may follow the closing bracket.
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) {
            return Fail(std::string(kMsgBadHost));
        }
        std::string after = rest.substr(close + 1);
        pattern.host = rest.substr(1, close - 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return Fail(std::string(kMsgBadHost));
            }
            port = after.substr(1);
            if (port.empty()) {
                return Fail(std::string(kMsgBadPort));
            }
        }
    } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
        // Exactly one colon means host:port. With two or more, as in "::1", the whole text is
        // taken as a bare IPv6 address without a port.
        auto colon = rest.find(':');
        pattern.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) {
            return Fail(std::string(kMsgBadPort));
        }
    } else {
        pattern.host = rest;
    }
    // Done after the port is split off, so "example.com.:443" loses its dot as well and can equal
    // the output of lowerHost.
    if (!pattern.host.empty() && pattern.host.back() == '.') {
        pattern.host.pop_back();
    }
    // A subdomain of an IP address has no meaning, so "*." before a host with colons is refused. A
    // lone "*" fails as well, as the asterisk is not a valid host character.
    if (!validHostName(pattern.host) ||
        (pattern.subdomains && pattern.host.find(':') != std::string::npos)) {
        return Fail(std::string(kMsgBadHost));
    }
    if (!port.empty()) {
        int number = 0;
        for (char c : port) {
            // The range is tested before each multiplication, so number stays at or below 655359
            // and a long digit string cannot overflow the int. "655350" passes the loop and is
            // refused by the check after it.
            if (c < '0' || c > '9' || number > 65535) {
                return Fail(std::string(kMsgBadPort));
            }
            number = number * 10 + (c - '0');
        }
        if (number < 1 || number > 65535) {
            return Fail(std::string(kMsgBadPort));
        }
        // Written back from the number because HostMatches compares ports as text: "0443" is
        // stored as "443".
        pattern.port = std::to_string(number);
    }
    return pattern;
}

// Decides whether credentials may go to a URL, both for the first call and for redirects. One
// matching pattern is enough; an empty list or an empty host matches nothing.
bool HostMatches(const std::vector<HostPattern>& hosts, const net::url::URL& target) {
    const std::string host = lowerHost(target.Hostname());
    const std::string port = defaultPort(target);
    if (host.empty()) {
        return false;
    }
    for (const auto& pattern : hosts) {
        if (!pattern.port.empty() && pattern.port != port) {
            continue;
        }
        if (pattern.subdomains) {
            // The host must end in the pattern with a dot and at least one character before it.
            // For "example.com" (11 characters), "api.example.com" has 15, more than 12, and a dot
            // at index 3, so it matches. "badexample.com" has 'd' at index 2 and fails, and
            // "example.com" itself is too short.
            if (host.size() > pattern.host.size() + 1 &&
                host.compare(host.size() - pattern.host.size(), pattern.host.size(),
                             pattern.host) == 0 &&
                host[host.size() - pattern.host.size() - 1] == '.') {
                return true;
            }
        } else if (host == pattern.host) {
            return true;
        }
    }
    return false;
}

// An empty clock falls back to the steady clock, which changes of the system time do not move.
TokenCache::TokenCache(std::string profile, net::oauth::ClientCredentials credentials, Clock clock)
    : profile_(std::move(profile)),
      credentials_(std::move(credentials)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Answers from the cached token or the recent failure, joins a fetch under way, or starts one. The
// callback may run before Get returns. It is called with the mutex released, so it may use the
// cache again without a deadlock.
void TokenCache::Get(const std::shared_ptr<net::http::Loop>& loop, Done done) {
    std::unique_lock lock(mutex_);
    const auto now = clock_();
    if (!token_.empty() && now < refresh_at_) {
        std::string token = token_;
        lock.unlock();
        done(std::move(token));
        return;
    }
    // A failed fetch is remembered for kFailureHold, so a burst of calls gets the same error
    // instead of each asking the token server again.
    if (!fetching_ && !error_.empty() && now < error_until_) {
        std::string error = error_;
        lock.unlock();
        done(Fail(std::move(error)));
        return;
    }
    // Queued before the check for a running fetch, so the caller that starts the fetch is answered
    // through the same list as those that join it.
    waiters_.push_back(std::move(done));
    if (fetching_) {
        return;
    }
    // Set under the lock, so callers arriving at the same time find it and wait; one token request
    // is in flight at a time.
    fetching_ = true;
    ++fetches_;
    lock.unlock();

    if (!loop) {
        // Goes through fetched so that this waiter and any that joined meanwhile get the error and
        // fetching_ is reset.
        fetched(Fail(std::string(kMsgNoLoop)));
        return;
    }
    auto request = net::oauth::TokenRequest(credentials_);
    request.egress = GetCallPolicy().Egress;
    // Dropped unrun by a closing loop: the waiters are released with it, not kept.
    struct Abandon {
        std::shared_ptr<TokenCache> cache;
        bool ran = false;
        ~Abandon() {
            if (ran || !cache) {
                return;
            }
            // Declared before the lock, so it is destroyed after the unlock: the callbacks and
            // whatever they own are released outside the mutex. They are dropped without being
            // called.
            std::vector<Done> dropped;
            std::scoped_lock lock(cache->mutex_);
            // Without this reset every later Get would queue behind a fetch that cannot finish.
            cache->fetching_ = false;
            dropped.swap(cache->waiters_);
        }
    };
    // Shared by all copies of the callback, so the destructor acts once, when the last copy is
    // gone. Its pointer also keeps the cache alive until the answer arrives, even if the profile
    // set is replaced meanwhile.
    auto guard = std::make_shared<Abandon>();
    guard->cache = shared_from_this();
    loop->Submit(std::move(request), [guard](Result<net::http::Response> answer) {
        guard->ran = true;
        guard->cache->fetched(std::move(answer));
    });
}

// Ends a fetch: stores the token or the error, then gives every waiter the same result. State and
// waiter list change under one lock, so a Get arriving afterwards sees the new result rather than
// joining a finished fetch.
void TokenCache::fetched(Result<net::http::Response> answer) {
    auto token = net::oauth::TokenAnswer(credentials_, std::move(answer));
    metrics::WebhookTokenRequest(profile_, token.has_value());
    std::vector<Done> waiters;
    Result<std::string> out = Fail(std::string());
    {
        std::scoped_lock lock(mutex_);
        fetching_ = false;
        const auto now = clock_();
        if (token) {
            token_ = token->Value;
            refresh_at_ = net::oauth::RefreshAt(now, *token);
            error_.clear();
            out = token_;
        } else {
            // A failure also drops the old token, which was already due for renewal when this
            // fetch began or had been refused.
            token_.clear();
            error_ = token.error().Text();
            error_until_ = now + kFailureHold;
            out = Fail(error_);
        }
        waiters.swap(waiters_);
    }
    // Called outside the lock, since a waiter may call Get or Refused, which lock the same mutex.
    for (auto& waiter : waiters) {
        waiter(out);
    }
}

// Takes the token a server turned down and tells whether asking Get again makes sense. True means
// the cache will not simply hand out that token again.
bool TokenCache::Refused(const std::string& used) {
    std::scoped_lock lock(mutex_);
    // Another caller has already started or finished a renewal, or the token has been dropped, so
    // a late refusal of an old token does not throw away its successor.
    if (fetching_ || token_ != used) {
        return true;
    }
    const auto now = clock_();
    // A fresh token that is refused as well points to a cause renewal does not cure. Within
    // kRefusedRenewalGap the token is kept and the answer is false, which limits renewals caused
    // by refusals.
    if (last_renewal_ && now - *last_renewal_ < kRefusedRenewalGap) {
        return false;
    }
    last_renewal_ = now;
    token_.clear();
    return true;
}

// Counts fetches started, including those that failed or had no loop.
uint64_t TokenCache::Fetches() const {
    std::scoped_lock lock(mutex_);
    return fetches_;
}

Result<std::string> ReadSecretFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Fail(std::string(std::strerror(errno)));
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Tests the input stream, because copying an empty file sets the fail bit on content, not on
    // in. An empty file is thus returned as empty text, which the profile reader then refuses.
    if (in.bad()) {
        return Fail(std::string(std::strerror(errno)));
    }
    std::string text = content.str();
    // Removes one line end, LF or CRLF, as editors add it: "abc\r\n" gives "abc". Other white
    // space stays, as it may belong to the secret, so "abc\n\n" keeps one newline.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    return text;
}

// The first bad record fails the whole load and the profiles read before it are discarded. The set
// in use is not touched; that takes SetProfiles.
Result<ProfileSet> LoadProfiles(const std::map<std::string, config::WebhookProfile>& cfg,
                                const ReadFileFunc& read) {
    ProfileSet loaded;
    for (const auto& [name, record] : cfg) {
        ProfileReader reader(name, read);
        auto profile = reader.Read(record);
        if (!profile) {
            return Fail(profile.error());
        }
        loaded[name] = std::move(*profile);
    }
    return loaded;
}

// Calls that already hold a profile keep the old one until they let go of it. Each load creates
// new token caches, so tokens fetched for the previous set are not carried over.
void SetProfiles(ProfileSet next) {
    auto shared = std::make_shared<const ProfileSet>(std::move(next));
    std::scoped_lock lock(profiles_mutex);
    profiles = std::move(shared);
}

Result<std::shared_ptr<const Profile>> ProfileFor(const std::string& name,
                                                  const net::url::URL& target) {
    std::string host = target.Hostname();
    // Hostname gives an IPv6 address without brackets, so they are put back before the port is
    // added for the error text, as in "[::1]:443".
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    host += ":" + defaultPort(target);
    auto set = currentProfiles();
    auto found = set->find(name);
    if (found == set->end()) {
        return Fail(
            fmt::format(fmt::runtime(kMsgUnknown), util::QuotedText(name), util::QuotedText(host)));
    }
    if (!HostMatches(found->second->hosts, target)) {
        return Fail(
            fmt::format(fmt::runtime(kMsgOutside), util::QuotedText(name), util::QuotedText(host)));
    }
    // The returned pointer keeps the profile alive after its set has been replaced.
    return found->second;
}

// Replaces a header or query parameter of the same name that the request already has, so the
// profile's credential wins over one from the webhook description.
void ApplyProfile(const Profile& profile, net::http::Request& request) {
    if (!profile.header.empty() && profile.type != AuthType::kOAuth2) {
        putHeader(request, profile.header, profile.header_value);
    }
    if (!profile.query_name.empty()) {
        putQuery(request, profile.query_name, net::url::QueryEscape(profile.query_value));
    }
    request.client_certificate = profile.client_certificate;
    request.client_key = profile.client_key;
    request.ca_certificate = profile.ca_certificate;
    // The hosts are copied into the function, so it does not depend on the profile's lifetime. It
    // holds redirect targets to the same patterns as the first URL, so credentials do not follow a
    // redirect elsewhere.
    request.redirect_allowed = [hosts = profile.hosts](const net::url::URL& target) {
        return HostMatches(hosts, target);
    };
}

void SetToken(net::http::Request& request, const std::string& token) {
    putHeader(request, std::string(kAuthorization), "Bearer " + token);
}

// Works on its own copy, so the request to be sent keeps its credentials. The mask is put in even
// where no value was set, so an oauth2 request shows a masked header before it has a token.
net::http::Request Redacted(const Profile& profile, net::http::Request request) {
    if (!profile.header.empty()) {
        putHeader(request, profile.header, std::string(kMask));
    }
    if (!profile.query_name.empty()) {
        putQuery(request, profile.query_name, kMask);
    }
    request.redirect_allowed = nullptr;
    return request;
}

// Replaces every occurrence of each listed secret: with "abc123", the text "token abc123 refused"
// becomes "token *** refused".
std::string Scrub(const Profile& profile, std::string text) {
    for (const auto& secret : profile.secrets) {
        std::size_t at = 0;
        while ((at = text.find(secret, at)) != std::string::npos) {
            text.replace(at, secret.size(), kMask);
            // Moves past the mask just written; a secret such as "*" would otherwise be found in
            // it again and the loop would not end.
            at += kMask.size();
        }
    }
    return text;
}

}  // namespace kestrune::webhook
