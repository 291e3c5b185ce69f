#ifndef RCBC_SERVE_OBSERVE_EXPOSITION_H_
#define RCBC_SERVE_OBSERVE_EXPOSITION_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rcbc::serve {

// Exposition writes metrics in Prometheus's text format (version 0.0.4):
// one HELP and TYPE header per metric family, then its samples.
class Exposition {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // Family starts a metric family; |type| is "counter", "gauge" or
  // "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;
  // Sample writes one sample of the family, with |labels| (name, value).
  void Sample(std::string_view name, double value, Labels labels = {});
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Histogram counts observations into cumulative buckets by upper bound.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);
  // Write gives the family's buckets, sum and count.
  void Write(Exposition& out, std::string_view name, std::string_view help) const;

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; the last: above all
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// LabelledCounter is a counter family with one label whose values come from
// the front's own code: a small set, known ones shown from the start at 0 so
// that rates have a beginning.
class LabelledCounter {
 public:
  LabelledCounter(std::string_view label, std::span<const std::string_view> known);
  void Add(std::string_view value, std::uint64_t amount = 1);
  void Write(Exposition& out, std::string_view name, std::string_view help) const;

 private:
  std::string label_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OBSERVE_EXPOSITION_H_
