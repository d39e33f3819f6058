/*
 * Splits URL text into decoded parts, puts the parts back together as text, and encodes or decodes
 * queries and path pieces. Parse cuts off the fragment and passes the rest to parseReference,
 * which peels off scheme, query, authority and path in that order. One table, shouldEscape,
 * decides per Mode which bytes need a percent escape; escape, unescape and validEncoded all
 * consult it, so a change there affects parsing and output alike. Where default escaping would not
 * reproduce the input, the original text is kept beside the decoded one, and String and
 * EscapedPath use it as long as it still matches.
 */
#include "net/url.h"
#include "util/text.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::net::url {

using util::HexValue;
using util::IsHex;

namespace {

constexpr std::string_view kMsgMissingScheme = "missing protocol scheme";
constexpr std::string_view kMsgControlChar = "net/url: invalid control character in URL";
constexpr std::string_view kMsgColonInSegment = "first path segment in URL cannot contain colon";
constexpr std::string_view kMsgInvalidUserinfo = "net/url: invalid userinfo";
constexpr std::string_view kMsgMissingBracket = "missing ']' in host";
constexpr std::string_view kMsgSemicolon = "invalid semicolon separator in query";

// The part of a URL a text belongs to. The same byte may stand bare in one part and need an escape
// in another: '?' is kept in a fragment but encoded in a path.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// A text in error messages: double-quoted, with \" \\ \n \r \t and \xHH for other control bytes.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable in the
                // message.
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Tells whether a byte must be percent-encoded in the given part. Whatever no rule below lets
// through is encoded, including '%', space and bytes from 0x80 up.
bool shouldEscape(unsigned char c, Mode mode) {
    if (isAlnum(c)) {
        return false;
    }
    // Hosts keep more punctuation bare, among it the brackets and colons of IPv6 literals.
    // unescape uses the same answer to reject raw characters in a host, so this list also defines
    // which ones Parse accepts there.
    if (mode == Mode::kHost || mode == Mode::kZone) {
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '[':
            case ']':
            case '<':
            case '>':
            case '"':
                return false;
            default:
                break;
        }
    }
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
            return false;
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
            // These characters can act as separators, so the answer depends on the part. A whole
            // path encodes just '?' of them, while a single segment also encodes '/', ';' and ','.
            // Host modes leave the switch and end at the final true, which is why '/' or '@' is
            // refused in a host.
            switch (mode) {
                case Mode::kPath:
                    return c == '?';
                case Mode::kPathSegment:
                    return c == '/' || c == ';' || c == ',' || c == '?';
                case Mode::kUserPassword:
                    return c == '@' || c == '/' || c == '?' || c == ':';
                case Mode::kQueryComponent:
                    return true;
                case Mode::kFragment:
                    return false;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    if (mode == Mode::kFragment) {
        switch (c) {
            case '!':
            case '(':
            case ')':
            case '*':
                return false;
            default:
                break;
        }
    }
    return true;
}

std::string escape(std::string_view s, Mode mode) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // Space becomes '+' in query components and "%20" elsewhere when encoded. A literal '+' in
        // a query component is encoded as "%2B", so the two stay distinct when read back.
        if (c == ' ' && mode == Mode::kQueryComponent) {
            out += '+';
        } else if (shouldEscape(c, mode)) {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Works in two passes: the first checks the whole text, the second decodes it. The second reads
// two digits after each '%' without looking, so it relies on the first having refused cut-off or
// non-hex escapes.
Result<std::string> unescape(std::string_view s, Mode mode) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        if (c == '%') {
            // An escape needs two more characters: "%4" at the end of the text fails, and the
            // message quotes what is there, three characters at most.
            if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
                return Fail("invalid URL escape " + quote(s.substr(i, 3)));
            }
            std::string_view triple = s.substr(i, 3);
            // In a host, escapes are for non-ASCII bytes: a first digit below 8 means an ASCII
            // byte, so "%41" fails while "%C3%A9" passes. "%25" is the exception, standing for a
            // literal '%'.
            if (mode == Mode::kHost && HexValue(s[i + 1]) < 8 && triple != "%25") {
                return Fail("invalid URL escape " + quote(triple));
            }
            // A zone is more lenient: it takes "%25", an escaped space and escapes of bytes a host
            // could hold bare, so "%41" passes here, while "%2F" fails.
            if (mode == Mode::kZone) {
                auto v = static_cast<unsigned char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
                if (triple != "%25" && v != ' ' && shouldEscape(v, Mode::kHost)) {
                    return Fail("invalid URL escape " + quote(triple));
                }
            }
            i += 3;
            continue;
        }
        // Raw non-ASCII bytes are let through in hosts, although escape would encode them; of the
        // ASCII bytes, those that would need an escape are refused.
        if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode)) {
            return Fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
        }
        ++i;
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
            i += 2;
        } else if (c == '+' && mode == Mode::kQueryComponent) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Checks the characters of an already escaped text, not the shape of its escapes: '%' passes
// whatever follows it. The callers therefore run unescape on the same text before using it.
bool validEncoded(std::string_view s, Mode mode) {
    for (unsigned char c : s) {
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '@':
            case '[':
            case ']':
            // '%' must pass, since it introduces the escapes, and brackets pass too, although
            // shouldEscape would have them encoded in a path or fragment.
            case '%':
                break;
            default:
                if (shouldEscape(c, mode)) {
                    return false;
                }
        }
    }
    return true;
}

// Takes the port with its leading colon. Empty text and a lone ":" are valid, ":8080" is valid,
// and "8080" or ":80a" is not; the digits are not converted to a number.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) {
        return true;
    }
    if (port[0] != ':') {
        return false;
    }
    for (char c : port.substr(1)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool validUserinfo(std::string_view s) {
    // '@' is listed because parseAuthority splits at the last one, which leaves earlier ones
    // inside the userinfo.
    static constexpr std::string_view kExtra = "-._:~!$&'()*+,;=%@";
    for (unsigned char c : s) {
        if (!isAlnum(c) && kExtra.find(static_cast<char>(c)) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

Result<std::string> parseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        // The search runs from the end, and what follows the bracket must be empty or a port.
        // Colons inside the brackets belong to the address and are not taken for a port separator.
        auto close = host.rfind(']');
        if (close == std::string_view::npos) {
            return Fail(std::string(kMsgMissingBracket));
        }
        std::string_view colon_port = host.substr(close + 1);
        if (!validOptionalPort(colon_port)) {
            return Fail("invalid port " + quote(colon_port) + " after host");
        }
        // A zone needs its own decoding mode, so the host is decoded in three pieces.
        // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80", and comes out as
        // "[fe80::1%en0]:80".
        auto zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            auto h1 = unescape(host.substr(0, zone), Mode::kHost);
            if (!h1) {
                return h1;
            }
            auto h2 = unescape(host.substr(zone, close - zone), Mode::kZone);
            if (!h2) {
                return h2;
            }
            auto h3 = unescape(host.substr(close), Mode::kHost);
            if (!h3) {
                return h3;
            }
            return *h1 + *h2 + *h3;
        }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        // Without brackets, the last colon must start a port: "h:80" passes and "h:x" fails with
        // the port quoted.
        std::string_view colon_port = host.substr(colon);
        if (!validOptionalPort(colon_port)) {
            return Fail("invalid port " + quote(colon_port) + " after host");
        }
    }
    return unescape(host, Mode::kHost);
}

Result<void> parseAuthority(std::string_view authority, URL& u) {
    // The last '@' separates userinfo from host: "a@b@h" gives user "a@b" and host "h". The host
    // is parsed first, so its error is the one reported when both parts are bad.
    auto at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) {
        return Fail(host.error());
    }
    u.host = std::move(*host);
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) {
        return Fail(std::string(kMsgInvalidUserinfo));
    }
    Userinfo user;
    // The first colon ends the name, and later ones belong to the password. With no colon the
    // password stays unset, which differs from the empty password of "u:@h" and lets String write
    // back the same form.
    auto colon = userinfo.find(':');
    auto name = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
    if (!name) {
        return Fail(name.error());
    }
    user.username = std::move(*name);
    if (colon != std::string_view::npos) {
        auto password = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
        if (!password) {
            return Fail(password.error());
        }
        user.password = std::move(*password);
    }
    u.user = std::move(user);
    return {};
}

// The scheme and the rest; an empty scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            continue;
        }
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // A digit, '+', '-' or '.' may occur inside a scheme but not start one, so "1a:b" has
            // no scheme. parseReference then turns it down for the colon in its first segment.
            if (i == 0) {
                return std::pair{std::string_view(), raw};
            }
            continue;
        }
        if (c == ':') {
            if (i == 0) {
                return Fail(std::string(kMsgMissingScheme));
            }
            return std::pair{raw.substr(0, i), raw.substr(i + 1)};
        }
        // Another character before a colon means there is no scheme: in "a/b:c" the '/' ends the
        // search and the whole text is returned as the rest.
        return std::pair{std::string_view(), raw};
    }
    return std::pair{std::string_view(), raw};
}

Result<URL> parseReference(std::string_view raw) {
    // Runs before any splitting, so later steps need not expect control characters. Parse has
    // already cut off the fragment, which this loop does not see.
    for (unsigned char c : raw) {
        if (c < 0x20 || c == 0x7f) {
            return Fail(std::string(kMsgControlChar));
        }
    }
    URL u;
    // A lone "*" is taken as a path of its own; EscapedPath has a matching case, since the
    // escaping table would turn it into "%2A".
    if (raw == "*") {
        u.path = "*";
        return u;
    }
    auto split = splitScheme(raw);
    if (!split) {
        return Fail(split.error());
    }
    for (char c : split->first) {
        u.scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    std::string_view rest = split->second;
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        u.force_query = true;
        rest.remove_suffix(1);
    } else if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.raw_query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // With a scheme, a rest that does not begin with '/' is opaque and kept undecoded: "mailto:x"
    // gives opaque "x" and leaves host and path empty.
    if (rest.empty() || rest[0] != '/') {
        if (!u.scheme.empty()) {
            u.opaque = std::string(rest);
            return u;
        }
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
            return Fail(std::string(kMsgColonInSegment));
        }
    }
    if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (auto slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (auto ok = parseAuthority(authority, u); !ok) {
            return Fail(ok.error());
        }
    } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
        u.omit_host = true;
    }
    auto path = unescape(rest, Mode::kPath);
    if (!path) {
        return Fail(path.error());
    }
    u.path = std::move(*path);
    // The original is kept when decoding loses something: "/a%2Fb" decodes to "/a/b", which
    // escapes to "/a/b" again, so raw_path holds "/a%2Fb". For "/a%20b" the round trip matches and
    // raw_path stays empty.
    if (escape(u.path, Mode::kPath) != rest) {
        u.raw_path = std::string(rest);
    }
    return u;
}

}  // namespace

Result<URL> Parse(std::string_view raw) {
    // The first '#' ends the reference, so a '?' after it belongs to the fragment. Errors before
    // it quote the text without the fragment; a fragment error quotes the whole input.
    auto hash = raw.find('#');
    std::string_view before = raw.substr(0, hash);
    auto u = parseReference(before);
    if (!u) {
        return Fail("parse " + quote(before) + ": " + u.error().Text());
    }
    if (hash != std::string_view::npos) {
        std::string_view frag = raw.substr(hash + 1);
        auto fragment = unescape(frag, Mode::kFragment);
        if (!fragment) {
            return Fail("parse " + quote(raw) + ": " + fragment.error().Text());
        }
        u->fragment = std::move(*fragment);
        if (escape(u->fragment, Mode::kFragment) != frag) {
            u->raw_fragment = std::string(frag);
        }
    }
    return u;
}

std::string URL::EscapedPath() const {
    // raw_path is a hint, used as long as it still decodes to path. A caller that changes path
    // after parsing gets the new path escaped by default, not the old text.
    if (!raw_path.empty() && validEncoded(raw_path, Mode::kPath)) {
        auto p = unescape(raw_path, Mode::kPath);
        if (p && *p == path) {
            return raw_path;
        }
    }
    if (path == "*") {
        return "*";
    }
    return escape(path, Mode::kPath);
}

std::string URL::String() const {
    std::string out;
    if (!scheme.empty()) {
        out += scheme;
        out += ':';
    }
    // An opaque part takes the place of user, host and path, which are not written then.
    if (!opaque.empty()) {
        out += opaque;
    } else {
        if (!scheme.empty() || !host.empty() || user) {
            // The authority is left out for omit_host, but a host or user set later overrides the
            // flag and is written after "//".
            if (!(omit_host && host.empty() && !user)) {
                if (!host.empty() || !path.empty() || user) {
                    out += "//";
                }
                if (user) {
                    out += escape(user->username, Mode::kUserPassword);
                    if (user->password) {
                        out += ':';
                        out += escape(*user->password, Mode::kUserPassword);
                    }
                    out += '@';
                }
                if (!host.empty()) {
                    out += escape(host, Mode::kHost);
                }
            }
        }
        std::string p = EscapedPath();
        // Keeps a relative path from running into the host: host "h" and path "a" give "//h/a".
        if (!p.empty() && p[0] != '/' && !host.empty()) {
            out += '/';
        }
        // Without "./" a relative path such as "a:b" would be read back with "a" as its scheme.
        // This applies when nothing has been written before the path.
        if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) {
            out += "./";
        }
        out += p;
    }
    if (force_query || !raw_query.empty()) {
        out += '?';
        out += raw_query;
    }
    if (!fragment.empty()) {
        out += '#';
        bool raw_ok = false;
        // Same rule as for raw_path: the original spelling is used if it is valid and still
        // decodes to the fragment.
        if (!raw_fragment.empty() && validEncoded(raw_fragment, Mode::kFragment)) {
            auto f = unescape(raw_fragment, Mode::kFragment);
            raw_ok = f && *f == fragment;
        }
        out += raw_ok ? raw_fragment : escape(fragment, Mode::kFragment);
    }
    return out;
}

Values URL::Query() const {
    // The result is dropped on purpose: values receives the readable pairs through the partial
    // pointer even when the call reports an error.
    Values values;
    (void)ParseQuery(raw_query, &values);
    return values;
}

std::string URL::Hostname() const {
    std::string_view h = host;
    if (!h.empty() && h[0] == '[') {
        // For "[::1]:80" the closing bracket is at index 4, so three characters from index 1 give
        // "::1".
        auto close = h.find(']');
        return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
    }
    auto colon = h.rfind(':');
    // The colon is cut off along with the port if a valid port follows; otherwise the whole host
    // is returned.
    if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
        return std::string(h.substr(0, colon));
    }
    return std::string(h);
}

std::string URL::Port() const {
    std::string_view h = host;
    auto colon = h.rfind(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    // A colon before the closing bracket is part of the address, so "[::1]" has no port. A missing
    // bracket gives npos, which is also greater than colon, and ends here too.
    if (!h.empty() && h[0] == '[' && h.find(']') > colon) {
        return {};
    }
    std::string_view port = h.substr(colon);
    return validOptionalPort(port) ? std::string(port.substr(1)) : std::string();
}

std::string FormEncode(const Values& values) {
    std::string out;
    // A name with several values is repeated, one pair per value: a with "1" and "2" gives
    // "a=1&a=2". A name with an empty list writes nothing.
    for (const auto& [name, list] : values) {
        std::string key = QueryEscape(name);
        for (const auto& value : list) {
            if (!out.empty()) {
                out += '&';
            }
            out += key;
            out += '=';
            out += QueryEscape(value);
        }
    }
    return out;
}

// Reads on past bad pairs and remembers the first error. With partial given, pairs are added to
// what the map already holds, and on success the returned value is a copy of it; without partial,
// the pairs read are lost when an error is returned.
Result<Values> ParseQuery(std::string_view query, Values* partial) {
    Values local;
    Values& values = partial != nullptr ? *partial : local;
    std::optional<Error> first;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A pair with a raw ';' is skipped whole, so "a=1;b=2&c=3" keeps just c and returns the
        // error.
        if (pair.find(';') != std::string_view::npos) {
            if (!first) {
                first = Error(std::string(kMsgSemicolon));
            }
            continue;
        }
        if (pair.empty()) {
            continue;
        }
        // Splits at the first '=': "a=b=c" gives the value "b=c", and a bare "a" gets an empty
        // value. Splitting comes before decoding, so an escaped "%3D" stays part of its name or
        // value.
        auto eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        if (!key) {
            first = first ? first : key.error();
            continue;
        }
        auto value =
            QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!value) {
            first = first ? first : value.error();
            continue;
        }
        values[*key].push_back(std::move(*value));
    }
    if (first) {
        return Fail(*first);
    }
    return values;
}

std::string QueryEscape(std::string_view s) {
    return escape(s, Mode::kQueryComponent);
}

Result<std::string> QueryUnescape(std::string_view s) {
    return unescape(s, Mode::kQueryComponent);
}

Result<std::string> PathUnescape(std::string_view s) {
    return unescape(s, Mode::kPath);
}

std::string PathEscape(std::string_view s) {
    return escape(s, Mode::kPathSegment);
}

std::string EscapePath(std::string_view path) {
    return escape(path, Mode::kPath);
}

}  // namespace kestrune::net::url
