/*
 * Builds metrics text in the Prometheus exposition format. Histogram and LabelledCounter gather
 * values in memory; their Write calls Family once for the HELP and TYPE lines, then Sample for
 * each series, all appending to the Exposition's one buffer.
 */
#include "serve/observe/exposition.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rcbc::serve {
namespace {

std::string Number(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char text[32];
  // Whole values go first because the loop below would print 10 as 1e+01.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    (void)std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  // The fewest digits that read back as the same double: 0.005, not
  // 0.0050000000000000001.
  for (int digits = 1; digits <= 17; ++digits) {
    (void)std::snprintf(text, sizeof text, "%.*g", digits, value);
    // 17 significant digits always read back exactly, so the last try needs no check.
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

void AppendLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ");
  // A newline would end the HELP line early.
  for (const char c : help) text_ += c == '\n' ? ' ' : c;
  text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::Sample(std::string_view name, double value, Labels labels) {
  text_.append(name);
  // Opens the braces before the first label; without labels neither brace is written.
  char separator = '{';
  for (const auto& [label, labelValue] : labels) {
    text_ += separator;
    text_.append(label).append("=\"");
    AppendLabelValue(text_, labelValue);
    text_ += '"';
    separator = ',';
  }
  if (labels.size() > 0) text_ += '}';
  text_.append(" ").append(Number(value)).append("\n");
}

// The extra slot takes values above the last bound. Bounds must ascend for the binary search in
// Observe.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1) {}

void Histogram::Observe(double value) {
  // With bounds 1, 2, 5 the value 2 lands in slot 1 and 7 in slot 3.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);  // le: bound >= value
  ++counts_[static_cast<std::size_t>(at - bounds_.begin())];
  sum_ += value;
  ++count_;
}

void Histogram::Write(Exposition& out, std::string_view name, std::string_view help) const {
  out.Family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    // Slots count separately but buckets are written as running totals: 3, 1 becomes 3, 4.
    cumulative += counts_[i];
    out.Sample(bucket, static_cast<double>(cumulative), {{"le", Number(bounds_[i])}});
  }
  out.Sample(bucket, static_cast<double>(count_), {{"le", "+Inf"}});
  out.Sample(std::string(name) + "_sum", sum_);
  out.Sample(std::string(name) + "_count", static_cast<double>(count_));
}

LabelledCounter::LabelledCounter(std::string_view label, std::span<const std::string_view> known)
    : label_(label) {
  // Known values start at zero, so they are written even before their first Add.
  for (const std::string_view value : known) counts_.emplace(value, 0);
}

void LabelledCounter::Add(std::string_view value, std::uint64_t amount) {
  const auto found = counts_.find(value);
  if (found != counts_.end()) {
    found->second += amount;
  } else {
    counts_.emplace(value, amount);
  }
}

void LabelledCounter::Write(Exposition& out, std::string_view name, std::string_view help) const {
  out.Family(name, "counter", help);
  for (const auto& [value, count] : counts_) out.Sample(name, static_cast<double>(count), {{label_, value}});
}

}  // namespace rcbc::serve
