#pragma once

// What the logs may show of a credential: the one rule applied to every logged text and document.
// What is sent to peers is never passed through it.
//
// - a URL's userinfo password ("http://user:pw@host") becomes "***" ("http://user:***@host");
// - a secret name is, in any letter case, Authorization, Proxy-Authorization, Cookie or
//   Set-Cookie, or ends with one of them after a separator (headers_Authorization, x.cookie), or
//   contains token, secret, password, passwd, api-key, apikey or api_key;
// - a JSON member with a secret name gets the value "***", whatever its value was (an object or
//   list included); a header with a secret name gets the value ***. In free text a quoted name
//   and a colon count as a member only when a JSON value follows, so the words of an error
//   message after a quoted URL stay as they are.
//
// Text without any of these comes back byte for byte. Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "util/json.h"

namespace kestrune::util {

inline constexpr std::string_view kRedacted = "***";

bool IsSecretName(std::string_view name);

// Any text: URL passwords anywhere in it, and JSON members with secret names wherever the text
// holds JSON (a whole document, a fragment inside an error message, or a document cut short).
// Formatting is kept: only the secret values are replaced.
std::string RedactText(std::string_view text);

// A decoded document: members with secret names become "***", and every string is passed
// through RedactText (a string may hold a URL or a JSON document of its own).
json::Value RedactJson(const json::Value& value);

}  // namespace kestrune::util
