/*
 * Carries out HTTP requests with curl and words many failures as Go's net/http does. Prepare
 * checks the request and sets up an easy handle whose options point into a heap-held Transfer; a
 * driver runs the handle, here perform on a multi handle kept per thread; Finish turns the result
 * code into a Response or an error. During the run the callbacks fill the Transfer with headers,
 * body and flags for an oversized body, a refused address or a refused redirect. Those flags say
 * more than curl's code, so reason reads them first. The Transfer must stay in place until Finish
 * has run.
 */
#include "net/http_client.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include "net/http_transfer.h"
#include "net/url.h"
#include "util/plain_text.h"
#include "util/text.h"

namespace kestrune::net::http {

using util::EqualFold;
using util::LowerASCII;
using util::QuotedText;

namespace {

constexpr std::string_view kMsgUnsupportedScheme = "unsupported protocol scheme ";
constexpr std::string_view kMsgNoHost = "http: no Host in request URL";
constexpr std::string_view kMsgAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kMsgReadingBody =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
constexpr std::string_view kMsgRefused = "connect: connection refused";
constexpr std::string_view kMsgNoSuchHost = "no such host";
constexpr std::string_view kMsgTooManyRedirects = "stopped after 10 redirects";
constexpr std::string_view kMsgEof = "EOF";
constexpr std::string_view kMsgTlsVerify = "tls: failed to verify certificate: ";
constexpr std::string_view kMsgInvalidHeaderName = "net/http: invalid header field name ";
constexpr std::string_view kMsgInvalidHeaderValue = "net/http: invalid header field value for ";
constexpr std::string_view kMsgInvalidMethod = "net/http: invalid method ";
constexpr std::string_view kMsgInit = "curl: cannot create a handle";
constexpr std::string_view kMsgTooLarge = "answer body exceeds the limit of {} bytes";
constexpr std::string_view kMsgRefusedAddress =
    "dial tcp {}: address {} refused by the egress policy";
constexpr std::string_view kMsgRedirectRefused =
    "redirect to {} refused: host outside the allowed hosts";
// kMsgTooManyRedirects spells this number out, so the two change together. It is a long because
// curl_easy_setopt is variadic and reads a long for this option.
constexpr long kMaxRedirects = 10;

// A header value may not carry line breaks or other control bytes (tab allowed): they would
// let a value smuggle further headers into the request.
bool validHeaderValue(std::string_view s) {
    // Read as unsigned, so bytes from 0x80 up, such as UTF-8, pass instead of comparing as
    // negative.
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// "Get", "Post": the operation word that starts a transport error's text.
std::string operation(std::string_view method) {
    std::string op;
    for (std::size_t i = 0; i < method.size(); ++i) {
        op += i == 0 ? method[i] : LowerASCII(method[i]);
    }
    return op;
}

// The URL as an error shows it: re-serialised, a password replaced by "***".
std::string redacted(const url::URL& parsed) {
    std::string text = parsed.String();
    if (!parsed.user || !parsed.user->password) {
        return text;
    }
    url::URL only_user;
    only_user.user = parsed.user;
    // A URL with nothing but user info is written by the same serialiser, so its escaping matches
    // the text searched below. bob:pw@host becomes bob:***@host.
    std::string userinfo = only_user.String().substr(2);  // "//user:pass@"
    auto at = text.find(userinfo);
    if (at != std::string::npos) {
        text.replace(at, userinfo.size(), parsed.user->username + ":***@");
    }
    return text;
}

std::string redacted(std::string_view raw) {
    auto parsed = url::Parse(raw);
    return parsed ? redacted(*parsed) : std::string(raw);
}

size_t onBody(char* data, size_t size, size_t count, void* user);

}  // namespace

namespace internal {

// All that one request needs while curl works on it. The handle holds raw pointers to errbuf, the
// header list, request.body and the Transfer itself, so it lives on the heap and is not moved. The
// callbacks write it and Finish reads it.
struct Transfer {
    Request request;
    std::string method;
    std::string wire_url;
    url::URL target;
    std::unique_ptr<CURL, void (*)(CURL*)> handle{nullptr, curl_easy_cleanup};
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> list{nullptr, curl_slist_free_all};
    char errbuf[CURL_ERROR_SIZE] = {0};
    Response response;
    bool headers_done = false;  // the final answer's header block has ended
    // The final answer's Content-Length when its body is not encoded; lets the body be sized
    // once instead of growing by doubling.
    curl_off_t plain_length = -1;
    bool encoded = false;
    bool too_large = false;
    std::string refused;           // the address the egress policy refused last, "ip:port"
    int answer_status = 0;         // of the answer whose headers are arriving
    std::string redirect_refused;  // the redirect target request.redirect_allowed refused
};

void TransferFree::operator()(Transfer* t) const {
    delete t;
}

}  // namespace internal

namespace {

using internal::Transfer;

// Collects the body as curl delivers it, after decoding, so max_body bounds the unpacked size.
// curl takes a return value other than n as an order to stop.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string& body = t->response.body;
    const size_t limit = t->request.max_body;
    // Written as a subtraction that cannot wrap: with limit 100 and 90 bytes stored, 10 more fit
    // and 11 do not. Limit 0 means no limit.
    if (limit > 0 && n > limit - std::min(limit, body.size())) {
        t->too_large = true;
        return 0;  // stops the transfer: CURLE_WRITE_ERROR
    }
    // Reserved once, before the first bytes. With a limit set, the announced length is cut to it,
    // so an overlong announcement does not ask for more than the body may use.
    if (body.empty() && !t->encoded && t->plain_length > 0) {
        auto want = static_cast<size_t>(t->plain_length);
        body.reserve(limit > 0 ? std::min(want, limit) : want);
    }
    body.append(data, n);
    return n;
}

// Resolves location against the current URL as curl will and asks the request's judge; the
// refused target is kept (without its query) for the error.
bool redirectAllowed(Transfer& t, std::string_view location) {
    // Owned by curl and not freed here. Without a current URL the target cannot be resolved, which
    // counts as refused.
    char* current = nullptr;
    if (curl_easy_getinfo(t.handle.get(), CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
        current == nullptr) {
        t.redirect_refused = std::string(location);
        return false;
    }
    std::unique_ptr<CURLU, void (*)(CURLU*)> resolved(curl_url(), curl_url_cleanup);
    char* full = nullptr;
    const std::string where(location);
    // Setting the current URL and then the location makes curl resolve the second against the
    // first: at /x/y, ../z becomes /z on the same host.
    bool ok = resolved && curl_url_set(resolved.get(), CURLUPART_URL, current, 0) == CURLUE_OK &&
              curl_url_set(resolved.get(), CURLUPART_URL, where.c_str(), 0) == CURLUE_OK &&
              curl_url_get(resolved.get(), CURLUPART_URL, &full, 0) == CURLUE_OK;
    std::string text = full != nullptr ? std::string(full) : where;
    curl_free(full);
    std::optional<url::URL> target;
    if (ok) {
        if (auto parsed = url::Parse(text)) {
            target = std::move(*parsed);
        }
    }
    // A target that could not be resolved or parsed is not put to the judge and falls through to
    // the refusal.
    if (target && t.request.redirect_allowed(*target)) {
        return true;
    }
    if (target) {
        target->raw_query.clear();
        target->force_query = false;
        text = redacted(*target);
    }
    t.redirect_refused = text;
    return false;
}

// Called with one header line at a time, not null-terminated and with its line ending. Returning
// less than the given size stops the transfer, so lines of no interest still return it in full.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer (after a redirect or an interim 1xx): only the last one's headers count.
        ex->response.headers.clear();
        ex->headers_done = false;
        ex->plain_length = -1;
        ex->encoded = false;
        auto space = line.find(' ');
        // HTTP/1.1 302 Found gives 302; a status line without a space or digits leaves 0, which is
        // outside the redirect range.
        ex->answer_status = 0;
        for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            ex->answer_status = ex->answer_status * 10 + (line[i] - '0');
        }
        return size * count;
    }
    if (line.empty()) {
        // Ends this answer's headers; a following status line resets it. reason reads it to tell
        // the two time-outs apart.
        ex->headers_done = true;
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return size * count;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    std::string_view name = line.substr(0, colon);
    // Judged while the redirect's headers arrive, because curl follows by itself afterwards. An
    // empty redirect_allowed leaves redirects to curl.
    if (ex->request.redirect_allowed && ex->answer_status >= 300 && ex->answer_status <= 399 &&
        EqualFold(name, "Location") && !redirectAllowed(*ex, value)) {
        return 0;  // stops the transfer before the next hop is dialled: CURLE_WRITE_ERROR
    }
    if (EqualFold(name, "Content-Length")) {
        curl_off_t length = 0;
        // At most 18 digits, which fit a 64-bit curl_off_t without overflow. Anything else gives
        // -1, and onBody then reserves nothing.
        bool digits = !value.empty() && value.size() < 19;
        for (char c : value) {
            digits = digits && c >= '0' && c <= '9';
            length = digits ? length * 10 + (c - '0') : 0;
        }
        ex->plain_length = digits ? length : -1;
    } else if (EqualFold(name, "Content-Encoding") && !EqualFold(value, "identity")) {
        ex->encoded = true;
    }
    ex->response.headers.emplace_back(std::string(name), std::string(value));
    return size * count;
}

// Opens the socket only for an address the policy allows; curl then tries the next address or
// fails the connect.
curl_socket_t onOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    const auto* sa = reinterpret_cast<const sockaddr*>(&address->addr);
    // The address is already resolved, so a name that leads to a denied network is caught here, at
    // each connection including those of redirects.
    if (t->request.egress && !t->request.egress->Allows(sa)) {
        // Kept even if a later address connects, which is why reason also checks for
        // CURLE_COULDNT_CONNECT.
        t->refused = net::AddressText(sa, true);
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool hasHeader(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (EqualFold(key, name)) {
            return true;
        }
    }
    return false;
}

// Names the peer for dial errors: the address curl last used if it knows one, else the URL's host
// with its port or the scheme's default. IPv6 is bracketed either way, as in [::1]:443.
std::string dialAddress(CURL* handle, const url::URL& target) {
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr &&
        *ip != '\0' && curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK &&
        port > 0) {
        std::string host = ip;
        if (host.find(':') != std::string::npos) {
            host = "[" + host + "]";
        }
        return host + ":" + std::to_string(port);
    }
    std::string port_text = target.Port();
    if (port_text.empty()) {
        port_text = target.scheme == "https" ? "443" : "80";
    }
    std::string host = target.Hostname();
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return host + ":" + port_text;
}

// Chooses the error text, and the order matters: too_large and redirect_refused both arrive as
// CURLE_WRITE_ERROR, so the flags are asked before the code.
std::string reason(CURLcode code, const Transfer& t) {
    const char* errbuf = t.errbuf;
    CURL* handle = t.handle.get();
    const url::URL& target = t.target;
    const bool headers_done = t.headers_done;
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    if (t.too_large) {
        return fmt::format(fmt::runtime(kMsgTooLarge), t.request.max_body);
    }
    if (!t.redirect_refused.empty()) {
        return fmt::format(fmt::runtime(kMsgRedirectRefused), QuotedText(t.redirect_refused));
    }
    if (!t.refused.empty() && code == CURLE_COULDNT_CONNECT) {
        auto colon = t.refused.rfind(':');
        std::string ip = t.refused.substr(0, colon);
        if (ip.size() >= 2 && ip.front() == '[') {
            ip = ip.substr(1, ip.size() - 2);
        }
        return fmt::format(fmt::runtime(kMsgRefusedAddress), t.refused, ip);
    }
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return std::string(headers_done ? kMsgReadingBody : kMsgAwaitingHeaders);
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
            std::string prefix = "dial tcp " + dialAddress(handle, target) + ": ";
            if (os_errno == ECONNREFUSED) {
                return prefix + std::string(kMsgRefused);
            }
            if (os_errno != 0) {
                // Go shows the system's text in lower case: "connect: no route to host".
                std::string text = std::strerror(static_cast<int>(os_errno));
                if (!text.empty()) {
                    text[0] = LowerASCII(text[0]);
                }
                return prefix + "connect: " + text;
            }
            return prefix + detail;
        }
        case CURLE_COULDNT_RESOLVE_HOST:
            return "dial tcp: lookup " + target.Hostname() + ": " + std::string(kMsgNoSuchHost);
        case CURLE_TOO_MANY_REDIRECTS:
            return std::string(kMsgTooManyRedirects);
        case CURLE_GOT_NOTHING:
            return std::string(kMsgEof);
        case CURLE_PEER_FAILED_VERIFICATION:
            return std::string(kMsgTlsVerify) + detail;
        case CURLE_SSL_CONNECT_ERROR:
            return "tls: " + detail;
        default:
            return detail;
    }
}

// curl_easy_perform makes and tears down a multi handle, with its wake-up socket pair, on
// every call; one multi handle per thread runs this thread's transfers one at a time instead.
// Each request still has its own easy handle and connection (see the options in Do).
class ThreadMulti {
public:
    ThreadMulti() = default;
    ThreadMulti(const ThreadMulti&) = delete;
    ThreadMulti& operator=(const ThreadMulti&) = delete;
    ~ThreadMulti() {
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
    }
    // Made on the thread's first transfer and freed when the thread ends; null if curl could not
    // make one, and perform then falls back to curl_easy_perform.
    CURLM* Get() {
        if (multi_ == nullptr) {
            multi_ = curl_multi_init();
        }
        return multi_;
    }

private:
    CURLM* multi_ = nullptr;
};

thread_local ThreadMulti thread_multi;

// Runs one transfer to its end, blocking the calling thread. Each round lets curl do what it can
// without waiting, collects the finish message, and otherwise sleeps until there is traffic or a
// second has passed.
CURLcode perform(CURL* h) {
    CURLM* multi = thread_multi.Get();
    if (multi == nullptr || curl_multi_add_handle(multi, h) != CURLM_OK) {
        return curl_easy_perform(h);
    }
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;  // the only way a lone transfer's multi fails
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                // Copied now, because the message is gone once the handle leaves the multi.
                result = msg->data.result;
                done = true;
            }
        }
        // curl shortens the wait to its own next deadline (time-outs, retries).
        if (!done && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    // Reached on every way out of the loop: the handle must leave before its Transfer frees it,
    // and the multi is then empty for the next call.
    curl_multi_remove_handle(multi, h);
    return result;
}

}  // namespace

// Gives the first match in arrival order, whatever the case of the letters; null when absent. The
// pointer lasts while headers is unchanged.
const std::string* Response::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualFold(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

namespace internal {

void GlobalInit() {
    static std::once_flag once;
    // Global set-up has to come before other curl use and not from several threads at once; later
    // callers wait for the first to finish.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* Handle(Transfer& transfer) {
    return transfer.handle.get();
}

// Validates, then translates the request into curl options. The checks run before a handle exists,
// so a bad request costs no curl work. The result must outlive the run and then go to Finish.
Result<TransferPtr> Prepare(Request request) {
    TransferPtr t(new Transfer);
    // Moved in first, so that req, method and later curl's pointers refer to memory that stays
    // with the Transfer.
    t->request = std::move(request);
    const Request& req = t->request;
    t->method = req.method.empty() ? std::string("GET") : req.method;
    const std::string& method = t->method;
    // Errors show the URL redacted; it is only worked out for them.
    auto fail = [&](std::string reason) {
        return Fail(operation(method) + " " + QuotedText(redacted(t->target)) + ": " + reason);
    };
    if (!IsToken(method)) {
        return Fail(std::string(kMsgInvalidMethod) + QuotedText(method));
    }
    if (req.parsed_url) {
        t->target = *req.parsed_url;
    } else {
        auto target = url::Parse(req.url);
        if (!target) {
            return Fail(operation(method) + " " + QuotedText(req.url) + ": " +
                        target.error().Text());
        }
        t->target = std::move(*target);
    }
    if (t->target.scheme != "http" && t->target.scheme != "https") {
        return fail(std::string(kMsgUnsupportedScheme) + QuotedText(t->target.scheme));
    }
    if (t->target.host.empty()) {
        return fail(std::string(kMsgNoHost));
    }
    for (const auto& [name, value] : req.headers) {
        if (!IsToken(name)) {
            return fail(std::string(kMsgInvalidHeaderName) + QuotedText(name));
        }
        if (!validHeaderValue(value)) {
            return fail(std::string(kMsgInvalidHeaderValue) + QuotedText(name));
        }
    }

    GlobalInit();
    t->handle.reset(curl_easy_init());
    if (!t->handle) {
        return Fail(std::string(kMsgInit));
    }
    CURL* h = t->handle.get();
    t->wire_url = t->target.String();

    auto add = [&t](const std::string& line) {
        curl_slist* next = curl_slist_append(t->list.get(), line.c_str());
        // The append returns the list's head, usually the one already held; release comes first,
        // or reset would free the list still in use. On failure the held list stays.
        if (next != nullptr) {
            (void)t->list.release();
            t->list.reset(next);
        }
    };
    for (const auto& [name, value] : req.headers) {
        // "Name:" would delete the header in curl; "Name;" sends it empty.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    // Keep curl from adding headers of its own that the caller did not ask for.
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
        if (!hasHeader(req.headers, name)) {
            // A bare colon removes curl's default, such as the form Content-Type it gives a POST
            // or the Expect header it may send before a large body.
            add(std::string(name) + ":");
        }
    }

    curl_easy_setopt(h, CURLOPT_URL, t->wire_url.c_str());
    curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
    // Without it curl may use signals for name-lookup time-outs, which does not mix with threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.client_certificate.empty()) {
        curl_easy_setopt(h, CURLOPT_SSLCERT, req.client_certificate.c_str());
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!req.client_key.empty()) {
        curl_easy_setopt(h, CURLOPT_SSLKEY, req.client_key.c_str());
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!req.ca_certificate.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_certificate.c_str());
        // Clears the default directory, so the given file alone says which authorities count.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // Nothing outlives the request in a shared multi handle: no kept connection, no cached
    // address, no TLS session. Every hop opens its own connection, so the egress check below
    // sees each of them.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (req.egress && !req.egress->Empty()) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, t.get());
    }
    // Loopback traffic never goes through a proxy taken from the environment.
    std::string hostname = t->target.Hostname();
    if (hostname == "localhost" || hostname.rfind("127.", 0) == 0 || hostname == "::1") {
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    if (req.timeout.count() > 0) {
        // Bounds the whole transfer with its redirects; zero or less sets no limit.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    }
    if (!hasHeader(req.headers, "Accept-Encoding")) {
        // Sends the header and makes curl unpack the answer. A caller who sets Accept-Encoding
        // gets the body as it was sent.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());

    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") {
            // Changes the method word alone; whether a body is sent is settled below.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (method == "POST" || !req.body.empty()) {
            // The explicit size lets bodies hold null bytes and makes an empty POST send length 0.
            // curl does not copy POSTFIELDS, so request.body must stay untouched until the
            // transfer ends.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        }
    }
    return t;
}

// Call once, after the run: success moves the response out of the Transfer. Any HTTP status counts
// as success here, 404 and 500 too; errors are transport failures and refusals.
Result<Response> Finish(Transfer& t, CURLcode code) {
    CURL* h = t.handle.get();
    if (code != CURLE_OK) {
        std::string url_text = redacted(t.target);
        if (code == CURLE_TOO_MANY_REDIRECTS) {
            char* last = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK &&
                last != nullptr) {
                url_text = redacted(last);
            }
        }
        return Fail(operation(t.method) + " " + QuotedText(url_text) + ": " + reason(code, t));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
}

}  // namespace internal

// Blocks until the answer is complete. The request is copied into the Transfer, so the caller's
// object is left alone.
Result<Response> Do(const Request& request) {
    auto transfer = internal::Prepare(request);
    if (!transfer) {
        return Fail(transfer.error());
    }
    CURLcode code = perform(internal::Handle(**transfer));
    return internal::Finish(**transfer, code);
}

// Applies HTTP's token rule for methods and header names: X-Id passes, while X Id and the empty
// text do not.
bool IsToken(std::string_view s) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    if (s.empty()) {
        return false;
    }
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  kExtra.find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace kestrune::net::http
