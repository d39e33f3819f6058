/*
 * Enqueues one job through the control API, waits for its outcome with a long-poll and prints the
 * result. RunEnqueue checks its input locally, posts the job, takes the key from the answer and
 * asks for that job's state. Both requests go through callJson, which adds status and JSON checks
 * to the plain HttpCall. Outcomes of the job go to out and troubles in getting one go to err; the
 * return value is 0 only for a completed job.
 */
#include "devgateway/enqueue.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "devgateway/dev_gateway.h"
#include "util/text.h"

namespace kestrune::devgateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr std::string_view kMsgHttp = "{} {}: {}";
constexpr std::string_view kMsgConfigFile = "cannot read the webhook description {}";
constexpr std::string_view kMsgConfigJson = "the webhook description is not JSON: {}";
constexpr std::string_view kMsgVariables = "--variables must be a JSON object: {}";
constexpr std::string_view kMsgEnqueue = "enqueue failed: {}";
constexpr std::string_view kMsgStatus = "HTTP {}: {}";
constexpr std::string_view kMsgBadAnswer = "unexpected answer: {}";
constexpr std::string_view kMsgNoOutcome = "job {} has no outcome after {} s (state {})";
constexpr std::chrono::seconds kRequestSlack{10};

// The description itself when it looks like JSON, else the content of the file it names.
Result<std::string> loadConfig(const std::string& value) {
    std::string text = std::string(util::Trim(value, " \t\r\n"));
    // Only a leading { or [ marks inline JSON, so any other text, a bare number or quoted string
    // included, is taken as a file name. The file is opened under the untrimmed value.
    if (text.empty() || (text.front() != '{' && text.front() != '[')) {
        std::ifstream in(value, std::ios::binary);
        if (!in) {
            return Fail(fmt::format(kMsgConfigFile, value));
        }
        std::ostringstream content;
        content << in.rdbuf();
        text = std::string(util::Trim(content.str(), " \t\r\n"));
    }
    // Parsed only as a check: the trimmed text itself is returned, so key order, spacing and
    // number formats stay as written. The throwing form is used for the position and reason in its
    // message. An empty file fails here too.
    try {
        auto parsed = json::parse(text);
        (void)parsed;
    } catch (const json::exception& e) {
        return Fail(fmt::format(kMsgConfigJson, e.what()));
    }
    return text;
}

Result<json> callJson(std::string_view address,
                      std::string_view method,
                      std::string_view target,
                      std::string body,
                      std::chrono::milliseconds limit) {
    auto answer = HttpCall(address, method, target, std::move(body), limit);
    if (!answer) {
        return Fail(answer.error());
    }
    // The parse result is not judged until the status is known, so an error answer that is not
    // JSON is still reported with its status and raw body.
    auto parsed = json::parse(answer->body, nullptr, false);
    if (answer->status != 200) {
        // is_object has to come first, because looking up a member with [] throws on other kinds
        // of JSON.
        std::string text =
            parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
                ? parsed["error"].get<std::string>()
                : answer->body;
        return Fail(fmt::format(kMsgStatus, answer->status, text));
    }
    if (parsed.is_discarded()) {
        return Fail(fmt::format(kMsgBadAnswer, answer->body));
    }
    return parsed;
}

}  // namespace

// Makes one blocking request on a connection of its own. Any HTTP status counts as success here
// and is left to the caller to judge; only a bad address or an exception gives a failure.
Result<HttpAnswer> HttpCall(std::string_view address,
                            std::string_view method,
                            std::string_view target,
                            std::string body,
                            std::chrono::milliseconds limit) {
    auto fail = [&](const std::string& why) {
        return Fail(fmt::format(kMsgHttp, method, target, why));
    };
    auto host_port = SplitHostPort(address);
    if (!host_port) {
        return Fail(host_port.error());
    }
    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        beast::tcp_stream stream(io);
        stream.expires_after(limit);
        // The resolver needs the host without brackets, while the Host header below takes the
        // address as written, such as "[::1]:80".
        auto endpoints = resolver.resolve(host_port->first, std::to_string(host_port->second));
        stream.connect(endpoints);

        http::request<http::string_body> req;
        // An unknown method name maps to verb::unknown, which Beast refuses by throwing; the catch
        // below turns that into a failure.
        req.method(http::string_to_verb(beast::string_view(method.data(), method.size())));
        req.target(beast::string_view(target.data(), target.size()));
        req.version(11);
        req.set(http::field::host, std::string(address));
        req.set(http::field::content_type, "application/json");
        // Comes after the version, since keep_alive picks the Connection header to suit it. For
        // HTTP/1.1 this sends "close".
        req.keep_alive(false);
        req.body() = std::move(body);
        // Sets Content-Length from the body, so it must follow the assignment of the body.
        req.prepare_payload();
        http::write(stream, req);

        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        beast::error_code ec;
        // The answer is already complete, so an error here is dropped. The form without ec would
        // throw and turn a good answer into a failure, for instance when the peer has closed
        // first.
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        return HttpAnswer{static_cast<int>(res.result_int()), std::move(res.body())};
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

int RunEnqueue(const EnqueueOptions& opts, std::ostream& out, std::ostream& err) {
    auto config = loadConfig(opts.config);
    if (!config) {
        err << config.error().Text() << '\n';
        return 1;
    }
    // Checked before anything is sent, so bad variables leave no job behind. Arrays and plain
    // values such as [] or 1 are refused as well as broken JSON.
    auto variables = json::parse(opts.variables, nullptr, false);
    if (!variables.is_object()) {
        err << fmt::format(kMsgVariables, opts.variables) << '\n';
        return 1;
    }
    // The config goes in as one string, because the control API accepts only texts as header
    // values in an object. "count" is left out and defaults to 1 there.
    json job{{"type", opts.type},
             {"bpmnProcessId", opts.bpmn_process_id},
             {"elementId", opts.element_id},
             {"customHeaders", json{{"config", *config}}},
             {"variables", variables},
             {"retries", opts.retries}};
    auto enqueued = callJson(opts.http, "POST", "/jobs",
                             job.dump(-1, ' ', false, json::error_handler_t::replace),
                             std::chrono::milliseconds(kRequestSlack));
    if (!enqueued) {
        err << fmt::format(kMsgEnqueue, enqueued.error().Text()) << '\n';
        return 1;
    }
    auto keys = enqueued->find("keys");
    // One job was asked for, so exactly one key must come back. The size is tested before [0] is
    // read, as indexing an empty array is undefined.
    if (keys == enqueued->end() || !keys->is_array() || keys->size() != 1 ||
        !(*keys)[0].is_number_integer()) {
        err << fmt::format(kMsgBadAnswer,
                           enqueued->dump(-1, ' ', false, json::error_handler_t::replace))
            << '\n';
        return 1;
    }
    auto key = (*keys)[0].get<int64_t>();

    // A negative wait becomes 0. The option is in seconds and the query in milliseconds, so 30 is
    // sent as wait=30000.
    auto wait = std::chrono::seconds(std::max<int64_t>(opts.wait_seconds, 0));
    auto target =
        fmt::format("/jobs/{}?wait={}&until=failure", key, std::chrono::milliseconds(wait).count());
    auto state =
        callJson(opts.http, "GET", target, {}, std::chrono::milliseconds(wait + kRequestSlack));
    if (!state) {
        err << state.error().Text() << '\n';
        return 1;
    }
    // A missing or non-text state becomes an empty name, which matches neither outcome and falls
    // through to the failures.
    auto text = [](const json& value) { return value.is_string() ? value.get<std::string>() : ""; };
    std::string state_name = text(state->value("state", json()));
    // Tested before the failures, so a job that failed on earlier tries and then completed still
    // counts as a success.
    if (state_name == "completed") {
        out << state->value("variables", json()).dump(2, ' ', false, json::error_handler_t::replace)
            << '\n';
        return 0;
    }
    // An error outcome is still a result, so it goes to out like the variables do, and only the
    // return value tells the two apart.
    if (state_name == "error") {
        out << state->value("error", json()).dump(2, ' ', false, json::error_handler_t::replace)
            << '\n';
        return 1;
    }
    auto failures = state->value("failures", json::array());
    // Reached when the job is neither completed nor in error. Recorded failures count as the
    // outcome, whatever number of retries the job has left.
    if (failures.is_array() && !failures.empty()) {
        out << failures.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
        return 1;
    }
    err << fmt::format(kMsgNoOutcome, key, wait.count(), state_name) << '\n';
    return 1;
}

}  // namespace kestrune::devgateway
