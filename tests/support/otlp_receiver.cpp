/*
 * Acts as a trace collector for tests by letting a WebhookTarget record the export requests and
 * decoding them on demand. Nothing is parsed when an export arrives: Spans() walks the stored
 * bodies through resource, scope and span and flattens them into one list, which Named() can then
 * filter. AnswerWith and Hang replace the reply set by the constructor, so tests can switch the
 * collector's behaviour while an exporter is running.
 */
#include "support/otlp_receiver.h"

#include <stdexcept>

#include "util/json.h"

namespace kestrune::testing {
namespace {

constexpr std::string_view kPath = "/v1/traces";

// Attribute values become plain text whatever their type: a stringValue "a" gives "a" and an
// intValue "42" gives "42". Other kinds, such as booleans or doubles, throw, so that a test does
// not silently compare against a wrong value.
std::string textOf(const util::json::Value& value) {
    if (value.contains("stringValue")) {
        return value.at("stringValue").get<std::string>();
    }
    if (value.contains("intValue")) {
        // OTLP JSON writes 64-bit integers as strings.
        return value.at("intValue").get<std::string>();
    }
    throw std::runtime_error("unexpected attribute value: " + value.dump());
}

std::string optionalText(const util::json::Value& object, const char* key) {
    return object.contains(key) ? object.at(key).get<std::string>() : std::string();
}

}  // namespace

std::string ReceivedSpan::Attribute(std::string_view key) const {
    auto found = attributes.find(std::string(key));
    return found == attributes.end() ? std::string() : found->second;
}

OtlpReceiver::OtlpReceiver() {
    target_.SetReply("", Answer(200, "application/json", "{}"));
}

std::string OtlpReceiver::Endpoint() const {
    return target_.URL(kPath);
}

std::vector<ReceivedSpan> OtlpReceiver::Spans() const {
    std::vector<ReceivedSpan> out;
    // Each call decodes from the first request again, so one malformed export makes every later
    // call throw as well.
    for (const auto& request : target_.Requests()) {
        auto body = util::json::Parse(request.body);
        if (!body) {
            throw std::runtime_error("export is not JSON: " + body.error().Text());
        }
        for (const auto& resource_spans : body->at("resourceSpans")) {
            // Declared per resource entry, so a service name cannot carry over to the next
            // resource. It stays empty when the resource has no service.name.
            std::string service;
            for (const auto& attribute : resource_spans.at("resource").at("attributes")) {
                if (attribute.at("key") == "service.name") {
                    service = textOf(attribute.at("value"));
                }
            }
            for (const auto& scope : resource_spans.at("scopeSpans")) {
                for (const auto& span : scope.at("spans")) {
                    ReceivedSpan got;
                    got.service_name = service;
                    got.trace_id = span.at("traceId").get<std::string>();
                    got.span_id = span.at("spanId").get<std::string>();
                    // A root span has no parent, so a missing parentSpanId becomes "" and is not
                    // an error.
                    got.parent_span_id = optionalText(span, "parentSpanId");
                    got.name = span.at("name").get<std::string>();
                    got.kind = static_cast<int>(span.at("kind").get<double>());
                    got.start = span.at("startTimeUnixNano").get<std::string>();
                    got.end = span.at("endTimeUnixNano").get<std::string>();
                    for (const auto& attribute : span.at("attributes")) {
                        // If a key occurs twice in one span, the later value replaces the earlier
                        // one.
                        got.attributes[attribute.at("key").get<std::string>()] =
                            textOf(attribute.at("value"));
                    }
                    const auto& status = span.at("status");
                    // Without a code the field keeps its default 0, which is the unset status in
                    // OTLP.
                    if (status.contains("code")) {
                        got.status_code = static_cast<int>(status.at("code").get<double>());
                    }
                    got.status_message = optionalText(status, "message");
                    out.push_back(std::move(got));
                }
            }
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> OtlpReceiver::FirstHeaders() const {
    auto requests = target_.Requests();
    // Before the first export there is no front element to read, so the result is an empty list.
    return requests.empty() ? std::vector<std::pair<std::string, std::string>>{}
                            : requests.front().headers;
}

void OtlpReceiver::AnswerWith(int status) {
    target_.SetReply("", Answer(status, "application/json", "{}"));
}

void OtlpReceiver::Hang() {
    target_.SetReply("", Held());
}

// Matches the whole name exactly and keeps the order of spans; the results are copies, independent
// of the input.
std::vector<ReceivedSpan> Named(const std::vector<ReceivedSpan>& spans, std::string_view name) {
    std::vector<ReceivedSpan> out;
    for (const auto& span : spans) {
        if (span.name == name) {
            out.push_back(span);
        }
    }
    return out;
}

}  // namespace kestrune::testing
