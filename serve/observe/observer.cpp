#include "serve/observe/observer.h"

#include <cmath>

#include "serve/observe/process_metrics.h"

namespace rcbc::serve {

void Observer::SessionEnded(const SessionRecord& record) {
  metrics_.SessionEnded(record);
  JsonLine line("session");
  line.Add("session", record.id).Add("peer", record.peer);
  if (!record.via.empty()) line.Add("via", record.via);
  if (record.powSeconds) line.AddSeconds("pow_seconds", *record.powSeconds);
  line.Add("admission", record.admission);
  if (!record.confinement.empty()) line.Add("confinement", record.confinement);
  line.AddSeconds("duration", record.durationSeconds)
      .Add("bytes_in", record.bytesIn)
      .Add("bytes_out", record.bytesOut)
      .Add("end", record.end)
      .Add("queries", record.queries)
      .Add("macs", record.macs)
      .Add("verdict", record.verdict);
  if (record.cpuSeconds) {
    line.Add("cpu_ms", static_cast<std::uint64_t>(std::llround(*record.cpuSeconds * 1000)));
  }
  if (record.reserved) line.Add("reserved", true);
  if (!record.error.empty()) line.Add("error", record.error);
  log_.Write(line);
}

namespace {

// How long refusals of one source and limit are summed into one line.
constexpr std::chrono::seconds kRefusalInterval{1};

void WriteRefused(Log& log, std::string_view source, std::string_view limit, std::uint64_t count) {
  log.Write(JsonLine("refused").Add("source", source).Add("limit", limit).Add("count", count));
}

}  // namespace

Observer::~Observer() {
  if (flushTimer_) loop_->Cancel(*flushTimer_);
}

void Observer::Refused(std::string_view source, std::string_view limit) {
  metrics_.Refused(limit);
  if (refusals_.Add(source, limit)) WriteRefused(log_, source, limit, 1);
  if (loop_ != nullptr && !flushTimer_) {
    // The interval starts with its first refusal; none armed while no one
    // is refused.
    flushTimer_ = loop_->After(kRefusalInterval, [this] {
      flushTimer_.reset();
      Flush();
    });
  }
}

void Observer::Flush() {
  if (flushTimer_) {
    loop_->Cancel(*flushTimer_);
    flushTimer_.reset();
  }
  for (const RefusalSummary::Count& unwritten : refusals_.EndInterval()) {
    WriteRefused(log_, unwritten.source, unwritten.limit, unwritten.count);
  }
}

void Observer::PowChecked(std::string_view result) { metrics_.PowChecked(result); }

void Observer::Occupancy(std::size_t live, std::size_t pending) { metrics_.Occupancy(live, pending); }

void Observer::SetLimits(std::size_t maxSessions, std::size_t maxPending) {
  metrics_.SetMaxSessions(maxSessions);
  metrics_.SetMaxPending(maxPending);
}

std::string Observer::MetricsText() const {
  Exposition out;
  metrics_.Write(out, log_.Dropped());
  WriteProcessMetrics(out);
  return out.Text();
}

}  // namespace rcbc::serve
