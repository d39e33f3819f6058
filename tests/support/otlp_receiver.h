#pragma once

// An OTLP/HTTP trace receiver on 127.0.0.1 (port 0) that decodes the JSON exports it gets:
// every span with its resource's service name. It can answer with an error status or hold the
// exports unanswered (a hanging collector). Thread-safe.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/webhook_target.h"

namespace kestrune::testing {

struct ReceivedSpan {
    std::string service_name;
    std::string trace_id;
    std::string span_id;
    std::string parent_span_id;
    std::string name;
    int kind = 0;
    std::string start;  // Unix nanoseconds, as sent (a string)
    std::string end;
    // stringValue as is, intValue as its decimal text.
    std::map<std::string, std::string> attributes;
    int status_code = 0;
    std::string status_message;

    // The attribute's value, or "" when absent.
    std::string Attribute(std::string_view key) const;
};

class OtlpReceiver {
public:
    OtlpReceiver();

    // "http://127.0.0.1:<port>/v1/traces".
    std::string Endpoint() const;
    // The spans of every export received so far, in arrival order. Throws on an export that is
    // not valid OTLP JSON.
    std::vector<ReceivedSpan> Spans() const;
    std::size_t Exports() const { return target_.RequestCount(); }
    // The headers of the first export.
    std::vector<std::pair<std::string, std::string>> FirstHeaders() const;

    // Exports are answered with status from now on.
    void AnswerWith(int status);
    // Exports are held unanswered until Release or the end of the receiver.
    void Hang();
    void Release() { target_.Release(); }

private:
    WebhookTarget target_;
};

// The spans named name.
std::vector<ReceivedSpan> Named(const std::vector<ReceivedSpan>& spans, std::string_view name);

}  // namespace kestrune::testing
