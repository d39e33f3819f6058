#pragma once

// URL parsing and serialising (RFC 3986 with the leniencies below), as far as the service needs
// them. Parse errors quote the input and name the fault, e.g.
//   parse "http://a b.com/": invalid character " " in host name
//   parse ":x": missing protocol scheme

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kestrune::net::url {

// Query values by name, names sorted; each name keeps its values in order.
using Values = std::map<std::string, std::vector<std::string>>;

struct Userinfo {
    std::string username;
    std::optional<std::string> password;  // set for "user:pass@" even when empty
};

struct URL {
    std::string scheme;  // lower-cased
    std::string opaque;  // for "scheme:opaque" forms without "//"
    std::optional<Userinfo> user;
    std::string host;        // host or host:port, unescaped
    std::string path;        // unescaped
    std::string raw_path;    // the original escaped path when it differs from the default escaping
    bool omit_host = false;  // "scheme:/path" written without "//"
    bool force_query = false;  // a "?" with nothing after it
    std::string raw_query;     // without the "?"
    std::string fragment;      // unescaped, without the "#"
    std::string raw_fragment;

    // The URL as text: "scheme:", then the opaque part or "//" userinfo "@" host, the escaped
    // path, "?" query and "#" fragment, each only when present.
    std::string String() const;
    // The path in escaped form (raw_path when it is a valid escaping of path).
    std::string EscapedPath() const;
    // raw_query decoded; pairs that cannot be decoded are skipped.
    Values Query() const;
    // "host" without the port (brackets of IPv6 literals removed) and the port alone.
    std::string Hostname() const;
    std::string Port() const;
};

Result<URL> Parse(std::string_view raw);

// "a=1&b=x+y": sorted by name, values in order, names and values escaped with QueryEscape.
std::string FormEncode(const Values& values);
// Parses "a=1&b=x+y"; returns the first error met, the values parsed so far are kept.
Result<Values> ParseQuery(std::string_view query, Values* partial = nullptr);

// Space as "+"; everything except letters, digits, "-", "_", ".", "~" percent-encoded.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Percent-decodes a request path ("+" stays); a malformed escape fails.
Result<std::string> PathUnescape(std::string_view s);
// For one path segment: as QueryEscape but space as "%20" and "/" encoded.
std::string PathEscape(std::string_view s);
// For a whole path: "/" kept; letters, digits and -._~$&+,/:;=@ kept; every other byte
// percent-encoded.
std::string EscapePath(std::string_view path);

}  // namespace kestrune::net::url
