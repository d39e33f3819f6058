#pragma once

// URL parsing and serialising with the rules of Go's net/url, as far as the service needs
// them: the same accepted forms, the same re-serialised text and the same error texts, e.g.
//   parse "http://a b.com/": invalid character " " in host name
//   parse ":x": missing protocol scheme

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kestrune::util::url {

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

    // The URL as text, as Go's URL.String writes it.
    std::string String() const;
    // The path in escaped form (raw_path when it is a valid escaping of path).
    std::string EscapedPath() const;
    // raw_query decoded; malformed pairs are skipped as Go's URL.Query does.
    Values Query() const;
    // "host" without the port (brackets of IPv6 literals removed) and the port alone.
    std::string Hostname() const;
    std::string Port() const;
};

Result<URL> Parse(std::string_view raw);

// url.Values.Encode: "a=1&b=x+y", sorted by name, values in order, escaped with QueryEscape.
std::string FormEncode(const Values& values);
// Parses "a=1&b=x+y"; returns the first error met (Go's ParseQuery), values parsed so far kept.
Result<Values> ParseQuery(std::string_view query, Values* partial = nullptr);

// Space as "+"; everything except letters, digits, "-", "_", ".", "~" percent-encoded.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Percent-decodes a request path ("+" stays); a malformed escape fails.
Result<std::string> PathUnescape(std::string_view s);
// For one path segment: as QueryEscape but space as "%20" and "/" encoded.
std::string PathEscape(std::string_view s);
// For a whole path: segments escaped as Go escapes URL paths, "/" kept.
std::string EscapePath(std::string_view path);

}  // namespace kestrune::util::url
