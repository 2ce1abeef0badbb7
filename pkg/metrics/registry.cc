/*
 * Keeps metric families in registration order and writes them out as Prometheus text. A caller
 * gets a family from the registry under the registry's lock, then updates its children through
 * atomics without that lock. Expose holds the lock for the whole scrape, writes each family's
 * header lines and calls its virtual Write; for a labelled family that comes back to the
 * AppendSample overload for its metric type, once per child. Families are held by pointer and
 * never removed, so the references handed out stay valid while the list grows.
 */
#include "pkg/metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "pkg/util/format_to.h"

namespace vellomir::metrics {
namespace {

// Must stay in ascending order, because Observe searches the bounds with a binary search. These 16
// bounds give each histogram 17 buckets, the last one for +Inf.
constexpr double kDurationBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                       0.5,   1,      2.5,   5,    10,    30,   60,  300};

// Label values escape backslash, double quote and line feed; help texts backslash and line
// feed. Nothing else is special in the text format.
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  // One pass looks at each input character once. Replacing line feeds first and backslashes
  // afterwards would double the backslash just added.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

// The extra bucket takes values above the last bound. bounds_ is declared before buckets_ and so
// is ready when its size is used here.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// Counts the value in one bucket only; Read adds the buckets up. lower_bound finds the first bound
// not less than the value, so bounds are inclusive: with the default ones 0.005 goes to index 2,
// 0.006 to index 3 and 400 to index 16, which is +Inf.
void Histogram::Observe(double value) {
  const size_t bucket =
      size_t(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  // Turns separate counts into the cumulative ones the format wants: buckets of 2, 0 and 1 become
  // 2, 2 and 3.
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Loaded apart from the buckets, so during a concurrent Observe the sum may be one observation
  // ahead of or behind the count.
  s.sum = sum_.load(std::memory_order_relaxed);
  // The count is the +Inf bucket, so a scrape racing an Observe never shows count < +Inf.
  s.count = running;
  return s;
}

std::span<const double> DurationBuckets() { return kDurationBuckets; }

template <class Metric>
Family<Metric>& Registry::Find(std::string_view name, std::string_view help,
                               std::vector<std::string> labelNames, Type type,
                               typename Family<Metric>::Factory make) {
  // Held over both the search and the insertion, so two threads asking for a new name at once get
  // the same family.
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    if (f->name() == name && f->type() == type) return static_cast<Family<Metric>&>(*f);
  }
  families_.push_back(std::make_unique<Family<Metric>>(
      std::string(name), std::string(help), std::move(labelNames), type, std::move(make)));
  return static_cast<Family<Metric>&>(*families_.back());
}

Family<Counter>& Registry::Counters(std::string_view name, std::string_view help,
                                    std::vector<std::string> labelNames) {
  return Find<Counter>(name, help, std::move(labelNames), Type::kCounter,
                       [] { return std::make_unique<Counter>(); });
}

Family<Gauge>& Registry::Gauges(std::string_view name, std::string_view help,
                                std::vector<std::string> labelNames) {
  return Find<Gauge>(name, help, std::move(labelNames), Type::kGauge,
                     [] { return std::make_unique<Gauge>(); });
}

Family<Histogram>& Registry::Histograms(std::string_view name, std::string_view help,
                                        std::vector<std::string> labelNames,
                                        std::span<const double> bounds) {
  // The factory runs later, when a child is first asked for, and the caller's span may be gone by
  // then, so the lambda owns a copy. For a family that already exists the copy is dropped and the
  // first bounds hold.
  std::vector<double> copy(bounds.begin(), bounds.end());
  return Find<Histogram>(name, help, std::move(labelNames), Type::kHistogram,
                         [copy] { return std::make_unique<Histogram>(copy); });
}

FamilyBase& Registry::Add(std::unique_ptr<FamilyBase> family) {
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    // Only the name is compared, so the family returned may be of another type than the one passed
    // in. Callers must use the returned reference, since the refused family is destroyed.
    if (f->name() == family->name()) return *f;
  }
  families_.push_back(std::move(family));
  return *families_.back();
}

std::string Registry::Expose() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    out += "# HELP ";
    out += f->name();
    out += ' ';
    AppendEscaped(out, f->help(), false);
    out += "\n# TYPE ";
    out += f->name();
    out += ' ';
    out += TypeName(f->type());
    out += '\n';
    // A family without children or without a readable value adds nothing here and shows only its
    // two header lines.
    f->Write(out);
  }
  return out;
}

Registry& Default() {
  // The language makes this initialisation happen once, even if several threads make the first
  // call together.
  static Registry* registry = new Registry;  // never destroyed: threads may count at exit
  return *registry;
}

namespace internal {

void AppendName(std::string& out, std::string_view name, const std::vector<std::string>& labels,
                const std::vector<std::string>& values, std::string_view extraLabel,
                std::string_view extraValue) {
  out += name;
  // Without labels the name stands alone, with no empty braces.
  if (labels.empty() && extraLabel.empty()) return;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out += labels[i];
    out += "=\"";
    // Missing values are written as empty strings, so a short `values` is never read past its end.
    AppendEscaped(out, i < values.size() ? values[i] : "", true);
    out += '"';
  }
  // The extra label comes last, after the family's own: x_bucket{method="A",le="0.5"}.
  if (!extraLabel.empty()) {
    if (!first) out += ',';
    out += extraLabel;
    out += "=\"";
    AppendEscaped(out, extraValue, true);
    out += '"';
  }
  out += '}';
}

void AppendValue(std::string& out, double value) {
  // Prometheus spells these values NaN, +Inf and -Inf, which differs from the usual lower-case
  // formatting, so they are handled before the general case.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    util::FormatTo(out, "{}", value);
  }
}

void AppendSample(std::string& out, const FamilyBase& family,
                  const std::vector<std::string>& values, const Counter& counter) {
  AppendName(out, family.name(), family.labelNames(), values);
  out += ' ';
  AppendValue(out, counter.Value());
  out += '\n';
}

void AppendSample(std::string& out, const FamilyBase& family,
                  const std::vector<std::string>& values, const Gauge& gauge) {
  AppendName(out, family.name(), family.labelNames(), values);
  out += ' ';
  AppendValue(out, gauge.Value());
  out += '\n';
}

void AppendSample(std::string& out, const FamilyBase& family,
                  const std::vector<std::string>& values, const Histogram& histogram) {
  // All the lines below come from this one snapshot, so the +Inf bucket and _count agree even
  // while other threads observe.
  const Histogram::Snapshot s = histogram.Read();
  const std::string bucket = family.name() + "_bucket";
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    std::string le;
    // `cumulative` has one entry more than `bounds`; the last index has no bound and becomes +Inf.
    if (i < s.bounds.size()) {
      AppendValue(le, s.bounds[i]);
    } else {
      le = "+Inf";
    }
    AppendName(out, bucket, family.labelNames(), values, "le", le);
    util::FormatTo(out, " {}\n", s.cumulative[i]);
  }
  AppendName(out, family.name() + "_sum", family.labelNames(), values);
  out += ' ';
  AppendValue(out, s.sum);
  out += '\n';
  AppendName(out, family.name() + "_count", family.labelNames(), values);
  util::FormatTo(out, " {}\n", s.count);
}

}  // namespace internal
}  // namespace vellomir::metrics
