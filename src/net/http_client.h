#pragma once

// A plain HTTP(S) client on libcurl: one easy handle per call (no pooling, no cookies),
// redirects followed (at most 10), proxies taken from the environment, TLS verified, and one
// time limit over the whole exchange. Stateless and thread-safe.
//
// Transport errors have fixed texts, which callers and logs rely on:
//   Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
//   Post "<url>": context deadline exceeded (Client.Timeout exceeded while awaiting headers)

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/egress.h"
#include "net/url.h"
#include "util/result.h"

namespace kestrune::net::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    // url already parsed by the caller, so that it is not parsed again; must match url.
    std::optional<url::URL> parsed_url;
    Headers headers;  // sent in this order; a name may repeat
    std::string body;
    // Limit over connect, send, headers and body; zero or negative means no limit.
    std::chrono::milliseconds timeout{0};
    // Largest answer body kept, counted after decompression; past it the transfer stops at once
    // and the call fails with "answer body exceeds the limit of <n> bytes". Zero: no limit.
    std::size_t max_body = 0;
    // Checked on every address a connection is opened to, redirect hops included; a refused
    // one fails the call with "dial tcp <addr>: address <ip> refused by the egress policy".
    // Null: any address.
    std::shared_ptr<const net::EgressPolicy> egress;
    // Mutual TLS and trust (PEM file paths); empty: none / the system's trust store.
    std::string client_certificate;
    std::string client_key;
    std::string ca_certificate;
    // Judges every redirect's target before it is followed; a refused one fails the call with
    // "redirect to <url> refused: host outside the allowed hosts". Null: any target.
    std::function<bool(const url::URL& target)> redirect_allowed;
};

struct Response {
    int status = 0;
    Headers headers;  // of the final answer after redirects, in arrival order
    std::string body;

    // The first value of the header, names compared case-insensitively; nullptr when absent.
    const std::string* Header(std::string_view name) const;
};

// Performs the exchange. Any status the server answers with is a Response, not an error.
Result<Response> Do(const Request& request);

// RFC 7230 token characters: what a header name or a method may consist of.
bool IsToken(std::string_view s);

}  // namespace kestrune::net::http
