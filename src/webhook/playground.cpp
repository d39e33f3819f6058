/*
 * Serves the playground page with its script, style and icon from bytes built into the binary.
 * PlaygroundAssets has buildAssets compress and tag them once, so requests do no compression.
 * AddPlaygroundRoutes gives each asset a GET route to serveAsset, which chooses the plain or gzip
 * form from the request headers, takes the ETag of that form and answers 304 or 200. The handlers
 * share the one asset list and only read it.
 */
#include "webhook/playground.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "web/init_engine.h"

namespace kestrune::webhook::playground {
// Built into the binary from web/playground.
std::string_view Html() noexcept;
std::string_view Script() noexcept;
std::string_view Style() noexcept;
std::string_view Icon() noexcept;
}  // namespace kestrune::webhook::playground

namespace kestrune::webhook {
namespace {

// Scripts, styles, images and connections only from this origin: no inline script, no eval.
constexpr std::string_view kPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The quotes are part of the result and suffix goes inside them. serveAsset relies on the closing
// quote being the last character.
std::string etagOf(std::string_view body, std::string_view suffix) {
    // FNV-1a: stable across builds and platforms for the same bytes.
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char ch : body) {
        hash ^= ch;
        hash *= 1099511628211ULL;
    }
    return fmt::format("\"{:016x}{}\"", hash, suffix);
}

// Returns an empty string on failure, which serveAsset takes as having no gzip form, so the asset
// is still served plain.
std::string gzip(std::string_view body) {
    z_stream stream{};
    // 15 + 16: a gzip wrapper rather than zlib's own.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return {};
    }
    // deflateBound gives an upper limit for the compressed size, so a single deflate call with
    // Z_FINISH can end the stream. The string is cut to the bytes written afterwards.
    std::string out(deflateBound(&stream, body.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return done == Z_STREAM_END ? out : std::string();
}

// Taking each char as unsigned keeps bytes above 127 within the range std::tolower accepts.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Calls fn with each trimmed, non-empty member of a comma-separated field.
template <class Fn>
void eachMember(std::string_view field, Fn fn) {
    while (!field.empty()) {
        const auto comma = field.find(',');
        // Without a comma, find gives npos and substr takes the whole rest. "gzip, ,br" yields
        // "gzip" and "br".
        const std::string_view member = trim(field.substr(0, comma));
        if (!member.empty()) {
            fn(member);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        field.remove_prefix(comma + 1);
    }
}

// Whether Accept-Encoding allows gzip: named (or "*") with a weight above zero; a gzip entry
// decides over "*".
bool acceptsGzip(const std::vector<std::string>& fields) {
    int gzip_weight = -1;  // -1: not named
    int any_weight = -1;
    for (const auto& field : fields) {
        eachMember(field, [&](std::string_view member) {
            const auto semicolon = member.find(';');
            const std::string coding = lower(trim(member.substr(0, semicolon)));
            int weight = 1;
            if (semicolon != std::string_view::npos) {
                const std::string params = lower(member.substr(semicolon + 1));
                const auto q = params.find("q=");
                if (q != std::string::npos) {
                    // Only zero or not matters, so "q=0.5" becomes 1 and "q=0" becomes 0. Text
                    // that strtod cannot read counts as 0 and refuses the coding.
                    weight = std::strtod(params.c_str() + q + 2, nullptr) > 0 ? 1 : 0;
                }
            }
            if (coding == "gzip" || coding == "x-gzip") {
                gzip_weight = weight;
            } else if (coding == "*") {
                any_weight = weight;
            }
        });
    }
    // "gzip;q=0, *" gives weights 0 and 1 and is refused, because gzip was named; "*" alone leaves
    // gzip_weight at -1 and is accepted.
    return gzip_weight >= 0 ? gzip_weight > 0 : any_weight > 0;
}

// Whether If-None-Match names etag ("*" names any); tags compare without their weak mark.
bool matches(const std::vector<std::string>& fields, std::string_view etag) {
    bool found = false;
    for (const auto& field : fields) {
        eachMember(field, [&](std::string_view tag) {
            if (tag.starts_with("W/")) {
                tag.remove_prefix(2);
            }
            found = found || tag == "*" || tag == etag;
        });
    }
    return found;
}

void serveAsset(web::Context& c, const PlaygroundAsset& asset) {
    // Settled before the tag comparison, since the form decides which ETag applies.
    const bool gzipped =
        !asset.gzipped.empty() && acceptsGzip(c.RequestHeaders().Values("Accept-Encoding"));
    // Drops the closing quote and puts it back after the suffix: "00ab" in quotes becomes
    // "00ab-gzip" in quotes. The two forms differ in bytes, so they must not share a strong tag.
    const std::string etag =
        gzipped ? asset.etag.substr(0, asset.etag.size() - 1) + "-gzip\"" : asset.etag;
    c.Header("Content-Security-Policy", std::string(kPolicy));
    c.Header("X-Content-Type-Options", "nosniff");
    // no-cache allows storing but asks for revalidation before reuse, so a changed asset is
    // noticed while an unchanged one costs only a 304.
    c.Header("Cache-Control", "no-cache");
    // Sent with the plain form too, so that a shared cache keeps the forms apart by
    // Accept-Encoding. All these headers are set before the 304 branch and go out with either
    // status.
    c.Header("Vary", "Accept-Encoding");
    c.Header("ETag", etag);
    if (matches(c.RequestHeaders().Values("If-None-Match"), etag)) {
        c.Status(304);
        return;
    }
    if (gzipped) {
        c.Header("Content-Encoding", "gzip");
        c.Data(200, asset.content_type, asset.gzipped);
        return;
    }
    c.Data(200, asset.content_type, std::string(asset.body));
}

std::vector<PlaygroundAsset> buildAssets() {
    const std::string base = "/" + std::string(web::kServiceName) + "/playground";
    std::vector<PlaygroundAsset> assets = {
        {base, "text/html; charset=utf-8", playground::Html(), {}, {}},
        {base + "/app.js", "text/javascript; charset=utf-8", playground::Script(), {}, {}},
        {base + "/style.css", "text/css; charset=utf-8", playground::Style(), {}, {}},
        {base + "/icon.svg", "image/svg+xml", playground::Icon(), {}, {}},
    };
    // Fills the two members left empty above. The tag is taken from the uncompressed body, so it
    // does not depend on the compressor's output.
    for (auto& asset : assets) {
        asset.gzipped = gzip(asset.body);
        asset.etag = etagOf(asset.body, "");
    }
    return assets;
}

}  // namespace

const std::vector<PlaygroundAsset>& PlaygroundAssets() {
    // Initialised once, even with concurrent first calls, and const afterwards, so references to
    // its elements stay valid for the handlers.
    static const std::vector<PlaygroundAsset> assets = buildAssets();
    return assets;
}

void AddPlaygroundRoutes(web::Engine& engine) {
    for (const auto& asset : PlaygroundAssets()) {
        // The capture refers to the element of the static list, not to a loop copy, so it outlives
        // this function.
        engine.GET(asset.path, [&asset](web::Context& c) { serveAsset(c, asset); });
    }
}

}  // namespace kestrune::webhook
