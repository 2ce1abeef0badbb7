// pkg/metrics: the metrics registry, the driver's instruments and the /metrics endpoint. Depends
// only on pkg/log, pkg/flags and pkg/util.
//
// Counters, gauges and histograms, optionally split by labels, kept in a registry that the
// metrics endpoint writes out in Prometheus text format.
//
//   auto& calls = metrics::Default().Counters("vellomir_csi_calls_total", "CSI calls.",
//                                             {"method", "code"});
//   calls.With({"NodePublishVolume", "OK"}).Inc();
//
// Updating a metric is a few relaxed atomic operations; With() takes the family's lock to
// find the labelled child, which lives as long as the registry, so callers may keep it.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomir::metrics {

class Counter {
 public:
  void Inc(double by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double by) { value_.fetch_add(by, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `bounds` are the buckets' upper bounds, ascending; +Inf is implied.
  explicit Histogram(std::span<const double> bounds);
  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // per bound, then +Inf last
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
  std::atomic<uint64_t> count_{0};
};

// Bucket bounds in seconds for calls from a millisecond to a few minutes.
std::span<const double> DurationBuckets();

enum class Type { kCounter, kGauge, kHistogram };

// One metric name with its help text and label names; children by label values.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, std::vector<std::string> labelNames, Type type)
      : name_(std::move(name)),
        help_(std::move(help)),
        labelNames_(std::move(labelNames)),
        type_(type) {}
  virtual ~FamilyBase() = default;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  Type type() const { return type_; }

  // Appends the family in Prometheus text format.
  virtual void Write(std::string& out) const = 0;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labelNames_;
  const Type type_;
};

template <class Metric>
class Family final : public FamilyBase {
 public:
  using Factory = std::function<std::unique_ptr<Metric>()>;
  Family(std::string name, std::string help, std::vector<std::string> labelNames, Type type,
         Factory make)
      : FamilyBase(std::move(name), std::move(help), std::move(labelNames), type),
        make_(std::move(make)) {}

  // The child with these label values (as many as the family has label names; missing ones
  // are empty, extra ones ignored), made on first use.
  Metric& With(std::initializer_list<std::string_view> values);
  // The child of a family without labels.
  Metric& Get() { return With({}); }

  void Write(std::string& out) const override;

 private:
  const Factory make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Metric>> children_;
};

class Registry {
 public:
  // The family of that name, registered on first use. Asking again with the same name gives
  // the same family; the help text and label names of the first registration hold.
  Family<Counter>& Counters(std::string_view name, std::string_view help,
                            std::vector<std::string> labelNames = {});
  Family<Gauge>& Gauges(std::string_view name, std::string_view help,
                        std::vector<std::string> labelNames = {});
  Family<Histogram>& Histograms(std::string_view name, std::string_view help,
                                std::vector<std::string> labelNames = {},
                                std::span<const double> bounds = DurationBuckets());

  // Registers a family of another kind, such as one whose value is read at each scrape. A
  // family of the same name that is already registered is kept, and `family` dropped.
  FamilyBase& Add(std::unique_ptr<FamilyBase> family);

  // Every family in Prometheus text exposition format 0.0.4, in registration order.
  std::string Expose() const;

 private:
  template <class Metric>
  Family<Metric>& Find(std::string_view name, std::string_view help,
                       std::vector<std::string> labelNames, Type type,
                       typename Family<Metric>::Factory make);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
};

// The process's registry, which the metrics endpoint serves.
Registry& Default();

namespace internal {
// Text format pieces, shared by the families.
void AppendName(std::string& out, std::string_view name, const std::vector<std::string>& labels,
                const std::vector<std::string>& values, std::string_view extraLabel = {},
                std::string_view extraValue = {});
void AppendValue(std::string& out, double value);
void AppendSample(std::string& out, const FamilyBase& family,
                  const std::vector<std::string>& values, const Counter& counter);
void AppendSample(std::string& out, const FamilyBase& family,
                  const std::vector<std::string>& values, const Gauge& gauge);
void AppendSample(std::string& out, const FamilyBase& family,
                  const std::vector<std::string>& values, const Histogram& histogram);
}  // namespace internal

template <class Metric>
Metric& Family<Metric>::With(std::initializer_list<std::string_view> values) {
  std::vector<std::string> key(labelNames().size());
  size_t i = 0;
  for (std::string_view v : values) {
    if (i == key.size()) break;
    key[i++] = std::string(v);
  }
  std::lock_guard lock(mu_);
  auto [it, added] = children_.try_emplace(std::move(key));
  if (added) it->second = make_();
  return *it->second;
}

template <class Metric>
void Family<Metric>::Write(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [values, metric] : children_)
    internal::AppendSample(out, *this, values, *metric);
}

}  // namespace vellomir::metrics
