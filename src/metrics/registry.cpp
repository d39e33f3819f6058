/*
 * Turns the registered metrics into the Prometheus text format and holds the bucket arithmetic of
 * histograms. Registry::Expose walks the families in order; Write emits the two header lines, then
 * the writeSamples specialization for the child type prints each child through ForEach, and
 * collectors append their own text last. Locks nest from the registry to the family, while
 * counting into a child takes neither, so an exposition can overlap with updates.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kestrune::metrics {
namespace {

std::string_view typeName(Type type) {
    switch (type) {
        case Type::kCounter:
            return "counter";
        case Type::kGauge:
            return "gauge";
        case Type::kHistogram:
            return "histogram";
    }
    // Reached only by a value outside the enum. With no default case, compilers can warn when a
    // new Type has no name here.
    return "untyped";
}

// HELP text escapes backslash and line feed only.
std::string escapeHelp(std::string_view help) {
    std::string out;
    out.reserve(help.size());
    for (char c : help) {
        // Doubling the backslash keeps a literal backslash followed by n distinct from an escaped
        // line feed.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// "{a="x"}" plus one more label, for histogram buckets.
std::string withLabel(const std::string& labels, std::string_view name, std::string_view value) {
    // The value is not escaped, which suits the numbers and +Inf passed here.
    std::string extra = fmt::format("{}=\"{}\"", name, value);
    if (labels.empty()) {
        return "{" + extra + "}";
    }
    // Drops the closing brace and appends: {a="x"} with le 0.5 becomes {a="x",le="0.5"}.
    return labels.substr(0, labels.size() - 1) + "," + extra + "}";
}

}  // namespace

// Observe searches bounds_ by bisection, so they are sorted, and duplicates go because they would
// print the same le twice. The slots are sized by the bounds as given: {5, 1, 5} leaves bounds {1,
// 5} and four slots, of which the first three are used.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(new std::atomic<uint64_t>[bounds.size() + 1]) {
    std::sort(bounds_.begin(), bounds_.end());
    bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
    for (size_t i = 0; i <= bounds.size(); ++i) {
        buckets_[i].store(0, std::memory_order_relaxed);
    }
}

// With bounds {1, 5}, 5 lands in slot 1 and 7 in slot 2, the +Inf slot, because lower_bound then
// returns end().
void Histogram::Observe(double v) {
    // The first bucket whose bound holds v ("le" is inclusive); +Inf past the last.
    auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);
    buckets_[static_cast<size_t>(it - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
}

// Sums the separate slots into running totals: slots 2, 3, 1 give 2, 5, 6. The atomics are read
// one by one, so an Observe running meanwhile may show in the buckets but not in the sum, or the
// reverse.
Histogram::Snapshot Histogram::Read() const {
    Snapshot s;
    s.cumulative.reserve(bounds_.size() + 1);
    uint64_t total = 0;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
        total += buckets_[i].load(std::memory_order_relaxed);
        s.cumulative.push_back(total);
    }
    s.sum = sum_.load(std::memory_order_relaxed);
    return s;
}

const std::vector<double>& DurationBuckets() {
    static const std::vector<double> buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                2.5,   5,    10,    30,   60,  120,  300};
    return buckets;
}

// A raw quote or line feed would end the value or the sample line early. Other bytes pass
// unchanged.
std::string EscapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string FormatValue(double v) {
    // NaN and the infinities are handled first because the format's spelling differs from that of
    // fmt.
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v > 0 ? "+Inf" : "-Inf";
    }
    // Whole numbers below 2^53 print without an exponent or a fraction.
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
        // The cast is exact in this range: 300.0 prints as 300, while 0.005 falls through to fmt's
        // shortest form that reads back as the same double.
        return fmt::format("{}", static_cast<int64_t>(v));
    }
    return fmt::format("{}", v);
}

FamilyBase::FamilyBase(std::string name,
                       std::string help,
                       Type type,
                       std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {}

std::string FamilyBase::labelText(const std::vector<std::string>& values) const {
    if (labels_.empty()) {
        return {};
    }
    std::string out = "{";
    for (size_t i = 0; i < labels_.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        // Label names go out as registered, so they must already be valid; only values are
        // escaped.
        out += labels_[i];
        out += "=\"";
        out += i < values.size() ? EscapeLabelValue(values[i]) : std::string();
        out += '"';
    }
    out += '}';
    return out;
}

void FamilyBase::Write(std::string& out) const {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, escapeHelp(help_), name_,
                       typeName(type_));
    writeSamples(out);
}

template <>
void Family<Counter>::writeSamples(std::string& out) const {
    // The callback runs under the family's lock, so it must not call WithLabels on the same
    // family. The integer is printed directly, which keeps counts above 2^53 exact.
    ForEach([&](const std::vector<std::string>& values, const Counter& c) {
        out += fmt::format("{}{} {}\n", name_, labelText(values), c.Value());
    });
}

template <>
void Family<Gauge>::writeSamples(std::string& out) const {
    ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
        out += fmt::format("{}{} {}\n", name_, labelText(values), FormatValue(g.Value()));
    });
}

template <>
void Family<Histogram>::writeSamples(std::string& out) const {
    ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
        const std::string labels = labelText(values);
        const auto snap = h.Read();
        const auto& bounds = h.Bounds();
        for (size_t i = 0; i < bounds.size(); ++i) {
            out += fmt::format("{}_bucket{} {}\n", name_,
                               withLabel(labels, "le", FormatValue(bounds[i])), snap.cumulative[i]);
        }
        // The count is the last running total rather than a counter of its own, so _count and the
        // +Inf bucket agree in each exposition.
        const uint64_t count = snap.cumulative.back();
        out += fmt::format("{}_bucket{} {}\n", name_, withLabel(labels, "le", "+Inf"), count);
        out += fmt::format("{}_sum{} {}\n", name_, labels, FormatValue(snap.sum));
        out += fmt::format("{}_count{} {}\n", name_, labels, count);
    });
}

template <class F>
F& Registry::add(std::unique_ptr<F> family) {
    // Taken before the move empties the pointer. It stays valid when families_ grows, since only
    // the owning pointers are relocated.
    F& ref = *family;
    std::scoped_lock lock(mutex_);
    families_.push_back(std::move(family));
    return ref;
}

CounterFamily& Registry::AddCounter(std::string name,
                                    std::string help,
                                    std::vector<std::string> labels) {
    // Must be read before labels is moved into the family.
    const bool plain = labels.empty();
    auto& family = add(std::make_unique<CounterFamily>(std::move(name), std::move(help),
                                                       Type::kCounter, std::move(labels),
                                                       [] { return std::make_unique<Counter>(); }));
    if (plain) {
        family.WithLabels({});
    }
    return family;
}

GaugeFamily& Registry::AddGauge(std::string name,
                                std::string help,
                                std::vector<std::string> labels) {
    const bool plain = labels.empty();
    auto& family = add(std::make_unique<GaugeFamily>(std::move(name), std::move(help), Type::kGauge,
                                                     std::move(labels),
                                                     [] { return std::make_unique<Gauge>(); }));
    if (plain) {
        family.WithLabels({});
    }
    return family;
}

HistogramFamily& Registry::AddHistogram(std::string name,
                                        std::string help,
                                        std::vector<std::string> labels,
                                        std::vector<double> bounds) {
    const bool plain = labels.empty();
    auto& family = add(std::make_unique<HistogramFamily>(
        std::move(name), std::move(help), Type::kHistogram, std::move(labels),
        [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); }));
    if (plain) {
        family.WithLabels({});
    }
    return family;
}

// The callback later runs under the registry's lock, so it must not add to or expose the same
// registry: the mutex is not recursive.
void Registry::AddCollector(std::function<void(std::string& out)> collect) {
    std::scoped_lock lock(mutex_);
    collectors_.push_back(std::move(collect));
}

std::string Registry::Expose() const {
    std::string out;
    std::scoped_lock lock(mutex_);
    for (const auto& family : families_) {
        family->Write(out);
    }
    for (const auto& collect : collectors_) {
        collect(out);
    }
    return out;
}

}  // namespace kestrune::metrics
