#pragma once

// The playground: a page served by the service where a designer writes a webhook description
// and sample variables, runs them through POST /kestrune/preview and reads the answer in
// panels. Every asset is built into the binary; nothing is fetched from another origin.

#include <string>
#include <string_view>
#include <vector>

#include "web/engine.h"

namespace kestrune::webhook {

// One asset of the page as it is served.
struct PlaygroundAsset {
    std::string path;  // e.g. /kestrune/playground/app.js
    std::string_view content_type;
    std::string_view body;  // built into the binary
    std::string gzipped;    // body compressed once at start; empty when compression failed
    std::string etag;       // strong validator of body; the gzipped form gets its own
};

// The page's assets, built on the first call; the page itself comes first.
const std::vector<PlaygroundAsset>& PlaygroundAssets();

// Registers GET /kestrune/playground and its assets. Answers carry a Content-Security-Policy
// that allows only this origin, X-Content-Type-Options: nosniff, an ETag (304 for a matching
// If-None-Match) and a gzip body when Accept-Encoding allows it.
void AddPlaygroundRoutes(web::Engine& engine);

}  // namespace kestrune::webhook
