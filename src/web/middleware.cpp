/*
 * Builds the handlers that wrap each request, with the gzip and stack-text helpers they need. A
 * factory reads its settings once and returns a closure that owns them, so concurrent requests
 * share only values fixed at start-up. Within a request the handlers cooperate through the
 * Context: the trace id travels in its log context, while the request body and the answer text
 * travel in its value store, from which the log entry is filled. Code after Next runs once the
 * inner handlers have returned, so what a handler sees depends on its place in the chain.
 */
#include "web/middleware.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "errors/errors.h"
#include "errors/stack.h"
#include "logger/logger.h"
#include "util/redact.h"
#include "util/text.h"
#include "util/trace.h"
#include "web/webx.h"

namespace kestrune::web {

namespace {

constexpr int64_t kDefaultBodyLimit = int64_t{64} << 20;
constexpr std::string_view kDunno = "???";
constexpr std::string_view kCentreDot = "\xC2\xB7";  // "·"
constexpr size_t kMaxStackFrames = 64;
// Filled in order with path, method, client address, status and elapsed milliseconds.
constexpr std::string_view kMsgRequest = "[http] {}-{}-{}-{}({}ms)";
constexpr std::string_view kMsgPanic = "[panic]: {}";
constexpr std::string_view kMsgUnknownFailure = "unknown exception";
constexpr std::string_view kMsgNoOrigins = "conflict settings: all origins disabled";
constexpr std::string_view kMsgBadOrigin =
    "bad origin: origins must contain '*' or include http://,https://";

std::string mediaType(std::string_view content_type) {
    // Without a ';' find gives npos and substr keeps the whole text. "Multipart/Form-Data;
    // boundary=x" becomes "multipart/form-data".
    return util::ToLowerASCII(util::TrimSpace(content_type.substr(0, content_type.find(';'))));
}

// A gzip member header that can be read: the magic bytes, deflate, and the optional fields
// complete.
bool startsGzip(std::string_view data) {
    // The fixed part of a gzip header is ten bytes; the size test comes first so that the reads of
    // data[0] to data[3] stay in range.
    if (data.size() < 10 || static_cast<unsigned char>(data[0]) != 0x1f ||
        static_cast<unsigned char>(data[1]) != 0x8b || data[2] != 8) {
        return false;
    }
    auto flags = static_cast<unsigned char>(data[3]);
    size_t pos = 10;
    // FEXTRA: a two-byte little-endian length, then that many bytes. With 05 00 at offset 10,
    // extra is 5 and pos becomes 17. pos may now lie past the end; the searches below then find
    // nothing, or the final comparison fails.
    if ((flags & 0x04) != 0) {
        if (data.size() < pos + 2) {
            return false;
        }
        size_t extra = static_cast<unsigned char>(data[pos]) |
                       (static_cast<size_t>(static_cast<unsigned char>(data[pos + 1])) << 8);
        pos += 2 + extra;
    }
    // FNAME, then FCOMMENT. Each is text ended by a zero byte, and they are stored in this order,
    // so pos must pass the first before the second is searched for.
    for (unsigned char bit : {0x08, 0x10}) {
        if ((flags & bit) != 0) {
            auto end = data.find('\0', pos);
            if (end == std::string_view::npos) {
                return false;
            }
            pos = end + 1;
        }
    }
    // FHCRC: two bytes of header checksum. Only their presence is tested here, not their value.
    if ((flags & 0x02) != 0) {
        pos += 2;
    }
    return pos <= data.size();
}

// Decompresses at most `limit` bytes of every member of the stream in turn; a broken stream, or
// bytes after a member that do not start another, end it with what came out before.
std::string gunzip(std::string_view data, size_t limit) {
    std::string out;
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of a zlib one.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return out;
    }
    // The trailer of the last member holds its size: a hint that spares regrowing the output.
    if (data.size() >= 18) {
        const auto* tail = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
        // Little-endian: the bytes 00 10 00 00 give 4096. The number is whatever the sender wrote,
        // so it is capped by limit and only reserves room; the loop below decides the real length.
        const size_t hint =
            tail[0] | (size_t{tail[1]} << 8) | (size_t{tail[2]} << 16) | (size_t{tail[3]} << 24);
        out.reserve(std::min(hint, limit));
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    char chunk[16384];
    // Reaching the limit ends the loop without an error: the caller gets the first limit bytes and
    // cannot tell that more followed.
    while (out.size() < limit) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof(chunk);
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t produced = sizeof(chunk) - zs.avail_out;
        // The last chunk is cut to fit. With a limit of 20000, the first full chunk adds 16384
        // bytes and the second at most 3616.
        out.append(chunk, std::min(produced, limit - out.size()));
        if (rc == Z_STREAM_END) {
            const auto rest =
                std::string_view(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
            // inflateReset leaves next_in and avail_in alone, so the next member is read from
            // where this one ended. Its output joins the same text and counts against the same
            // limit.
            if (rest.empty() || !startsGzip(rest) || inflateReset(&zs) != Z_OK) {
                break;
            }
            continue;
        }
        // Input that stops early also ends here: with no bytes left and nothing more to put out,
        // inflate returns Z_BUF_ERROR, which keeps the loop from spinning.
        if (rc != Z_OK) {
            break;  // broken data or no progress possible
        }
    }
    inflateEnd(&zs);
    return out;
}

// The stack text of the recovery log: per frame "file:line (0xpc)" and, when the source can be
// read, "\tfunction: source".
std::string shortFunctionName(const std::string& full) {
    if (full.empty()) {
        return std::string(kDunno);
    }
    std::string name = full;
    // The path goes first, then everything up to the first dot: "a/b/pkg.Type·Run" becomes
    // "pkg.Type·Run", then "Type·Run", and the loop below makes it "Type.Run". Cutting at the dot
    // first would go wrong for a path with a dot in it. A name without a slash or dot is kept
    // whole.
    if (auto slash = name.rfind('/'); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    if (auto dot = name.find('.'); dot != std::string::npos) {
        name.erase(0, dot + 1);
    }
    std::string out;
    out.reserve(name.size());
    std::string_view rest = name;
    for (auto pos = rest.find(kCentreDot); pos != std::string_view::npos;
         pos = rest.find(kCentreDot)) {
        out.append(rest.substr(0, pos)).push_back('.');
        rest.remove_prefix(pos + kCentreDot.size());
    }
    out.append(rest);
    return out;
}

// Splits the file so that line n is lines[n - 1]. Returns false, with lines emptied, when there is
// no name or the file cannot be opened. A final newline leaves an empty last entry: "a\nb\n" gives
// "a", "b" and "".
bool readLines(const std::string& file, std::vector<std::string>& lines) {
    lines.clear();
    if (file.empty()) {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    size_t start = 0;
    while (true) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// Frames keep their given order. A frame whose source cannot be read still gets its location line,
// so the trace stays useful on a machine without the sources.
std::string stackText(const std::vector<errors::StackFrame>& frames) {
    std::string out;
    std::vector<std::string> lines;
    std::string last_file;
    bool have_lines = false;
    for (const auto& frame : frames) {
        if (frame.file.empty() && frame.function.empty()) {
            continue;  // nothing known about it, e.g. the end of the chain
        }
        out += fmt::format("{}:{} (0x{:x})\n", frame.file.empty() ? kDunno : frame.file, frame.line,
                           frame.pc);
        // Only the latest file is held, so neighbouring frames from one file read it once. A
        // failed read is remembered as well, through have_lines.
        if (frame.file != last_file) {
            have_lines = readLines(frame.file, lines);
            last_file = frame.file;
        }
        if (!have_lines) {
            continue;
        }
        std::string source(kDunno);
        if (frame.line >= 1 && static_cast<size_t>(frame.line) <= lines.size()) {
            source = std::string(util::TrimSpace(lines[frame.line - 1]));
        }
        out += fmt::format("\t{}: {}\n", shortFunctionName(frame.function), source);
    }
    return out;
}

}  // namespace

// InitWebEngine and CopyBodyMiddleware both take their limit from here, so the engine's keep limit
// and the stored copy agree.
int64_t BodyLimit(int64_t max_content_length) {
    return max_content_length > 0 ? max_content_length : kDefaultBodyLimit;
}

// An empty list gives false, so a middleware made without skippers runs for every request.
bool SkipHandler(const Context& c, const std::vector<SkipperFunc>& skippers) {
    return std::any_of(skippers.begin(), skippers.end(),
                       [&](const SkipperFunc& skip) { return skip(c); });
}

// The sense is inverted: the returned function says true, meaning skip, when no prefix matches.
// With an empty list it therefore skips every request.
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
    return [prefixes = std::move(prefixes)](const Context& c) {
        const std::string& path = c.Path();
        return std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
            return path.compare(0, prefix.size(), prefix) == 0 && path.size() >= prefix.size();
        });
    };
}

HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers) {
    return [skippers = std::move(skippers)](Context& c) {
        if (SkipHandler(c, skippers)) {
            c.Next();
            return;
        }
        // An id sent by the caller is kept, so its logs and ours can be matched; a new one is made
        // only when the header is absent or empty.
        std::string trace_id = c.GetHeader("X-Request-Id");
        if (trace_id.empty()) {
            trace_id = util::trace::NewTraceID();
        }
        // Both are set before Next: later handlers log through this context, and the header must
        // be there before an answer is written.
        c.SetLogContext(logger::NewTraceIDContext(c.LogContext(), trace_id));
        c.Header("X-Trace-Id", trace_id);
        c.Next();
    };
}

HandlerFunc CopyBodyMiddleware(const config::HTTP& cfg, std::vector<SkipperFunc> skippers) {
    const int64_t limit = BodyLimit(cfg.MaxContentLength);
    return [limit, skippers = std::move(skippers)](Context& c) {
        if (SkipHandler(c, skippers)) {
            c.Next();
            return;
        }
        // The body is moved, never copied: the stored copy is also what the handler reads, so a
        // request holds its body once (the decompressed one for gzip).
        std::string body = c.TakeBody();
        // The bound is applied to the body as received, before any unpacking; gunzip then applies
        // the same limit to its output. A gzip body cut here yields what its remaining bytes
        // decode to.
        if (body.size() > static_cast<size_t>(limit)) {
            body.resize(static_cast<size_t>(limit));
        }
        std::string copy;
        // Both tests are needed: a body that is labelled gzip but does not start like it goes on
        // unchanged instead of becoming empty.
        if (c.GetHeader("Content-Encoding") == "gzip" && startsGzip(body)) {
            copy = gunzip(body, static_cast<size_t>(limit));
            // Swapping with a temporary releases the compressed buffer now; clear would keep its
            // capacity until the handler chain returns.
            std::string().swap(body);
        } else {
            copy = std::move(body);
        }
        // The value must be stored before SetBodyFromValue names it as the source of the body.
        // LoggerMiddleware reads the same key.
        c.Set(std::string(kReqBodyKey), std::move(copy));
        c.SetBodyFromValue(std::string(kReqBodyKey), limit);
        c.Next();
    };
}

HandlerFunc LoggerMiddleware(const config::HTTP& cfg, std::vector<SkipperFunc> skippers) {
    const int64_t max_log = cfg.MaxLoggerLength;
    return [max_log, skippers = std::move(skippers)](Context& c) {
        if (SkipHandler(c, skippers)) {
            c.Next();
            return;
        }
        // The limit is on the body as received; what is logged is its redacted form, so no
        // secret reaches the log whatever its length.
        auto fits = [max_log](const std::string& text) {
            // Compared as signed numbers: with a limit of 0 only an empty body fits, and with a
            // negative one none does. An unsigned comparison would turn -1 into a huge limit.
            return static_cast<int64_t>(text.size()) <= max_log;
        };
        const std::string path = c.Path();
        const std::string method = c.Method();
        auto entry = logger::WithContext(logger::NewTagContext(c.LogContext(), "__request__"));
        // A steady clock, so that setting the system time cannot distort the duration.
        const auto start = std::chrono::steady_clock::now();

        logger::Fields fields;
        const std::string ip = c.ClientIP();
        fields["ip"] = ip;
        fields["method"] = method;
        fields["url"] = util::RedactText(c.URL());
        fields["proto"] = c.Proto();
        util::json::Value header = util::json::Value::object();
        // Values are gathered in a list per canonical name, so a repeated header keeps all its
        // values, even when the spelling differs in case. A secret name hides the whole value;
        // other values are only redacted in part.
        for (const auto& [name, value] : c.RequestHeaders().All()) {
            std::string key = util::CanonicalHeaderKey(name);
            const bool masked = util::IsSecretName(key);
            auto& list = header[key];
            if (list.is_null()) {
                list = util::json::Value::array();
            }
            list.push_back(masked ? std::string(util::kRedacted) : util::RedactText(value));
        }
        fields["header"] = std::move(header);
        fields["user_agent"] = c.GetHeader("User-Agent");
        fields["content_length"] = c.ContentLength();
        // Uploads in multipart form are left out of the log. GetAs gives null when no text is
        // stored under the key.
        if (method == "POST" || method == "PUT") {
            if (mediaType(c.GetHeader("Content-Type")) != "multipart/form-data") {
                const auto* body = c.GetAs<std::string>(kReqBodyKey);
                if (body != nullptr && fits(*body)) {
                    fields["body"] = util::RedactText(*body);
                }
            }
        }

        // What the entry needs from the request is read above and captured by value, because a
        // deferred answer runs the callback after this function has returned.
        c.Next();

        // Once answered: now, or when a deferred answer is given.
        c.Finally([fields = std::move(fields), entry = std::move(entry), fits, path, method, ip,
                   start](Context& c) mutable {
            fields["res_status"] = c.ResponseStatus();
            fields["res_length"] = c.ResponseSize();
            // A handler may store its own version of the request body under this key; it replaces
            // the one recorded before Next, whatever the method or content type.
            if (const auto* body = c.GetAs<std::string>(kLoggerReqBodyKey);
                body != nullptr && fits(*body)) {
                fields["body"] = util::RedactText(*body);
            }
            if (const auto* body = c.GetAs<std::string>(kResBodyKey);
                body != nullptr && fits(*body)) {
                fields["res_body"] = util::RedactText(*body);
            }
            fields["user_id"] = GetUserID(c);
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            entry.WithFields(fields).Infof(kMsgRequest, path, method, ip, c.ResponseStatus(),
                                           elapsed);
        });
    };
}

HandlerFunc RecoveryMiddleware() {
    return [](Context& c) {
        std::string failure;
        std::vector<errors::StackFrame> frames;
        try {
            c.Next();
            return;
        } catch (const errors::RaisedFailure& e) {
            failure = e.what();
            // This failure brings the addresses recorded with it, so the trace can show where it
            // was raised even though the stack has been unwound.
            frames = errors::ResolveAddresses(e.Addresses());
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = std::string(kMsgUnknownFailure);
        }
        // Other failures carry no frames of their own and their throw site is unwound by now:
        // the stack then runs from the guard outward.
        if (frames.empty()) {
            frames = errors::CallerFrames(1, kMaxStackFrames);
        }
        // The failure text is passed as an argument, not as the format, so braces in it are not
        // taken for placeholders.
        logger::WithContext(c.LogContext())
            .WithField("stack", stackText(frames))
            .Errorf(kMsgPanic, failure);
        // The client gets only the general error; the failure text and stack stay in the log.
        ResError(c, errors::ErrInternalServer());
    };
}

// Settings are checked and normalised here, at start-up, so the per-request code only compares and
// writes ready-made strings.
Result<HandlerFunc> CORSMiddleware(const config::CORS& cfg) {
    struct Settings {
        bool all_origins = false;
        std::vector<std::string> origins;
        std::string methods;
        std::string headers;
        bool credentials = false;
        int64_t max_age = 0;
    };
    Settings s;
    std::vector<std::string> origins = cfg.AllowOrigins.value_or(std::vector<std::string>{});
    for (const auto& origin : origins) {
        // "*" does not end the loop: a malformed entry beside it still fails the whole
        // configuration.
        if (origin == "*") {
            s.all_origins = true;
            continue;
        }
        if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) {
            return Fail(std::string(kMsgBadOrigin));
        }
        // Stored in lower case because the request's origin is lowered before the search.
        s.origins.push_back(util::ToLowerASCII(origin));
    }
    // Reached with an absent or empty list, which would refuse every cross-origin request.
    if (!s.all_origins && s.origins.empty()) {
        return Fail(std::string(kMsgNoOrigins));
    }
    auto join = [](const std::vector<std::string>& items, auto transform) {
        std::string out;
        for (const auto& item : items) {
            if (!out.empty()) {
                out += ",";
            }
            out += transform(item);
        }
        return out;
    };
    // ["get", "post"] becomes "GET,POST". An absent list gives an empty string, and the header is
    // then not sent.
    s.methods = join(cfg.AllowMethods.value_or(std::vector<std::string>{}),
                     [](const std::string& m) { return util::ToUpperASCII(m); });
    s.headers = join(cfg.AllowHeaders.value_or(std::vector<std::string>{}),
                     [](const std::string& h) { return util::CanonicalHeaderKey(h); });
    s.credentials = cfg.AllowCredentials;
    s.max_age = cfg.MaxAge;

    return HandlerFunc([s = std::move(s)](Context& c) {
        const std::string origin = c.GetHeader("Origin");
        // Without an Origin header there is nothing to decide, so the request passes with no CORS
        // headers.
        if (origin.empty()) {
            c.Next();
            return;
        }
        const std::string host = c.GetHeader("Host");
        std::string_view rest = origin;
        if (rest.rfind("http://", 0) == 0) {
            rest.remove_prefix(7);
        } else if (rest.rfind("https://", 0) == 0) {
            rest.remove_prefix(8);
        } else {
            // Other forms, such as "null", cannot be same-origin. They cannot be listed either, so
            // only "*" lets them through.
            rest = {};
        }
        if (!rest.empty() && rest == host) {
            c.Next();
            return;
        }
        const bool allowed =
            s.all_origins || std::find(s.origins.begin(), s.origins.end(),
                                       util::ToLowerASCII(origin)) != s.origins.end();
        if (!allowed) {
            // The chain stops here, so the route's handler does not run for a refused origin.
            c.AbortWithStatus(403);
            return;
        }
        // A listed origin is sent back as the request spelled it, since a browser compares it with
        // its own.
        const std::string allow_origin = s.all_origins ? "*" : origin;
        // An OPTIONS request with an allowed origin is answered as a preflight and goes no
        // further, so a route's own OPTIONS handler is not reached for it.
        if (c.Method() == "OPTIONS") {
            c.Header("Access-Control-Allow-Origin", allow_origin);
            if (s.credentials) {
                c.Header("Access-Control-Allow-Credentials", "true");
            }
            if (!s.methods.empty()) {
                c.Header("Access-Control-Allow-Methods", s.methods);
            }
            if (!s.headers.empty()) {
                c.Header("Access-Control-Allow-Headers", s.headers);
            }
            if (s.max_age > 0) {
                c.Header("Access-Control-Max-Age", std::to_string(s.max_age));
            }
            // The answer names one origin, so caches must keep answers for different origins
            // apart. With "*" it is the same for all.
            if (!s.all_origins) {
                c.ResponseHeaders().Add("Vary", "Origin");
                c.ResponseHeaders().Add("Vary", "Access-Control-Request-Method");
                c.ResponseHeaders().Add("Vary", "Access-Control-Request-Headers");
            }
            c.AbortWithStatus(204);
            return;
        }
        // Set before Next so that the headers are in place when the handler writes its answer.
        c.Header("Access-Control-Allow-Origin", allow_origin);
        if (s.credentials) {
            c.Header("Access-Control-Allow-Credentials", "true");
        }
        if (!s.all_origins) {
            c.ResponseHeaders().Add("Vary", "Origin");
        }
        c.Next();
    });
}

HandlerFunc NoRouteHandler() {
    return [](Context& c) { ResError(c, errors::ErrNotFound()); };
}

HandlerFunc NoMethodHandler() {
    return [](Context& c) { ResError(c, errors::ErrMethodNotAllow()); };
}

}  // namespace kestrune::web
