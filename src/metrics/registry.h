#pragma once

// A small Prometheus registry: counters, gauges and histograms with fixed buckets, grouped in
// families with labels, written out in the text exposition format 0.0.4.
//
// Thread-safety: every method may be called from any thread. Counting into a child (Inc, Add,
// Set, Observe) is lock-free: relaxed atomics only. Looking a child up by its label values takes
// the family's lock, so callers on a hot path look a child up once and keep the reference;
// children live as long as the registry.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::metrics {

class Counter {
public:
    void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

class Gauge {
public:
    void Set(double v) { value_.store(v, std::memory_order_relaxed); }
    void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
    void Sub(double v) { value_.fetch_sub(v, std::memory_order_relaxed); }
    double Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

class Histogram {
public:
    // bounds: the upper bounds of the buckets, ascending; +Inf is implied.
    explicit Histogram(const std::vector<double>& bounds);

    // One bucket increment and one addition to the sum.
    void Observe(double v);

    struct Snapshot {
        std::vector<uint64_t> cumulative;  // per bound, then +Inf (= count)
        double sum = 0;
    };
    Snapshot Read() const;
    const std::vector<double>& Bounds() const { return bounds_; }

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
    std::atomic<double> sum_{0};
};

// Buckets for durations in seconds, from 5 ms up to the job lock time of 300 s.
const std::vector<double>& DurationBuckets();

enum class Type { kCounter, kGauge, kHistogram };

// The label value escapes of the text format: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);
// A sample value: integers without a fraction, +Inf, -Inf, NaN.
std::string FormatValue(double v);

class FamilyBase {
public:
    FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labels);
    virtual ~FamilyBase() = default;
    FamilyBase(const FamilyBase&) = delete;
    FamilyBase& operator=(const FamilyBase&) = delete;

    const std::string& Name() const { return name_; }
    // Appends HELP, TYPE and one line per sample.
    void Write(std::string& out) const;

protected:
    // The label text `{a="x",b="y"}` for these values ("" without labels); missing values are
    // empty, extra ones ignored.
    std::string labelText(const std::vector<std::string>& values) const;
    virtual void writeSamples(std::string& out) const = 0;

    const std::string name_;
    const std::string help_;
    const Type type_;
    const std::vector<std::string> labels_;
};

template <class T>
class Family : public FamilyBase {
public:
    using Make = std::function<std::unique_ptr<T>()>;
    Family(
        std::string name, std::string help, Type type, std::vector<std::string> labels, Make make)
        : FamilyBase(std::move(name), std::move(help), type, std::move(labels)),
          make_(std::move(make)) {}

    // The child for these label values, created on first use. The reference stays valid for the
    // registry's life.
    T& WithLabels(const std::vector<std::string>& values) {
        std::scoped_lock lock(mutex_);
        auto& slot = children_[values];
        if (!slot) {
            slot = make_();
        }
        return *slot;
    }

    // Calls fn for every child, in label order, under the family's lock.
    void ForEach(const std::function<void(const std::vector<std::string>&, const T&)>& fn) const {
        std::scoped_lock lock(mutex_);
        for (const auto& [values, child] : children_) {
            fn(values, *child);
        }
    }

protected:
    void writeSamples(std::string& out) const override;

private:
    Make make_;
    mutable std::mutex mutex_;  // guards children_
    std::map<std::vector<std::string>, std::unique_ptr<T>> children_;
};

template <>
void Family<Counter>::writeSamples(std::string& out) const;
template <>
void Family<Gauge>::writeSamples(std::string& out) const;
template <>
void Family<Histogram>::writeSamples(std::string& out) const;

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// Children of one family indexed by a small number (a status code, an enum), so the hot path
// finds an existing child with one atomic load instead of the family's lock.
template <class T, size_t N>
class IndexedChildren {
public:
    // labels(i) gives the label values of child i; called once, when the child is created.
    IndexedChildren(Family<T>& family, std::function<std::vector<std::string>(size_t)> labels)
        : family_(family), labels_(std::move(labels)) {}

    // Indexes past the end go to the last child.
    T& At(size_t i) {
        if (i >= N) {
            i = N - 1;
        }
        T* child = children_[i].load(std::memory_order_acquire);
        if (child == nullptr) {
            child = &family_.WithLabels(labels_(i));
            children_[i].store(child, std::memory_order_release);
        }
        return *child;
    }

private:
    Family<T>& family_;
    std::function<std::vector<std::string>(size_t)> labels_;
    std::array<std::atomic<T*>, N> children_{};
};

class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Families are written in the order they were added. Unlabelled families get their one
    // child at once, so they are exposed (as 0) before the first event.
    CounterFamily& AddCounter(std::string name,
                              std::string help,
                              std::vector<std::string> labels = {});
    GaugeFamily& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
    HistogramFamily& AddHistogram(std::string name,
                                  std::string help,
                                  std::vector<std::string> labels,
                                  std::vector<double> bounds);
    // Text appended after the families, made at each exposition (process metrics and the like).
    void AddCollector(std::function<void(std::string& out)> collect);

    // The whole exposition text.
    std::string Expose() const;

private:
    template <class F>
    F& add(std::unique_ptr<F> family);

    mutable std::mutex mutex_;  // guards families_ and collectors_
    std::vector<std::unique_ptr<FamilyBase>> families_;
    std::vector<std::function<void(std::string&)>> collectors_;
};

// The exposition's content type.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kestrune::metrics
