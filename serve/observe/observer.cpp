/*
 * Turns what the front reports into updates of the counters in SessionMetrics and, for ended
 * sessions and refusals, into log lines. Refusals pass through RefusalSummary first: a pair's
 * first is written at once, the rest wait for Flush, called from outside or by a one-shot timer
 * that the interval's first refusal arms. MetricsText reads the counters back on demand and adds
 * the log's dropped lines and the process's own figures.
 */
#include "serve/observe/observer.h"

#include <cmath>

#include "serve/observe/process_metrics.h"

namespace rcbc::serve {

void Observer::SessionEnded(const SessionRecord& record) {
  metrics_.SessionEnded(record);
  JsonLine line("session");
  line.Add("session", record.id).Add("peer", record.peer);
  // Optional fields that do not apply are left out rather than written empty; those added without
  // a test stand in every session line.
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
  if (record.stderrBytesUnlogged > 0) line.Add("stderr_unlogged_bytes", record.stderrBytesUnlogged);
  if (record.cpuSeconds) {
    // Rounded to the nearest millisecond: 0.0306 s gives 31.
    line.Add("cpu_ms", static_cast<std::uint64_t>(std::llround(*record.cpuSeconds * 1000)));
  }
  if (record.reserved) line.Add("reserved", true);
  if (!record.powPass.empty()) line.Add("pow_pass", record.powPass);
  if (!record.error.empty()) line.Add("error", record.error);
  log_.Write(line);
}

namespace {

// How long refusals of one source and limit are summed into one line.
constexpr std::chrono::seconds kRefusalInterval{1};

// WithoutPort takes the port off a peer as the log names it ("192.0.2.7:5000",
// "[2001:db8::1]:5000"), so that one source's refusals are summed whatever
// ports its connections came from; a bare address is left as it is.
std::string_view WithoutPort(std::string_view peer) {
  if (peer.starts_with('[')) {
    const std::size_t close = peer.find(']');
    return close == std::string_view::npos ? peer : peer.substr(1, close - 1);
  }
  const std::size_t colon = peer.find(':');
  // A single colon means address:port; a second one means a bare IPv6 address, whose last group
  // must not be cut off as a port.
  if (colon != std::string_view::npos && peer.find(':', colon + 1) == std::string_view::npos) {
    return peer.substr(0, colon);
  }
  return peer;
}

void WriteRefused(Log& log, std::string_view source, std::string_view limit, std::uint64_t count) {
  log.Write(JsonLine("refused").Add("source", source).Add("limit", limit).Add("count", count));
}

}  // namespace

Observer::~Observer() {
  // The timer's callback holds |this|, so it must not outlive the Observer. Refusals still
  // unwritten are not flushed here.
  if (flushTimer_) loop_->Cancel(*flushTimer_);
}

void Observer::Refused(std::string_view source, std::string_view limit) {
  metrics_.Refused(limit);
  const std::string_view address = WithoutPort(source);
  if (refusals_.Add(address, limit)) WriteRefused(log_, address, limit, 1);
  if (loop_ != nullptr && !flushTimer_) {
    // The interval starts with its first refusal; none armed while no one
    // is refused.
    flushTimer_ = loop_->After(kRefusalInterval, [this] {
      // Cleared first, so that Flush does not cancel the timer that is just firing.
      flushTimer_.reset();
      Flush();
    });
  }
}

void Observer::Flush() {
  // A Flush from outside ends the interval early, so its timer goes too; the next refusal then
  // arms a full interval.
  if (flushTimer_) {
    loop_->Cancel(*flushTimer_);
    flushTimer_.reset();
  }
  for (const RefusalSummary::Count& unwritten : refusals_.EndInterval()) {
    WriteRefused(log_, unwritten.source, unwritten.limit, unwritten.count);
  }
}

void Observer::PowChecked(std::string_view result) { metrics_.PowChecked(result); }

void Observer::Occupancy(std::size_t live, std::size_t pending, std::size_t teardown) {
  metrics_.Occupancy(live, pending, teardown);
}

void Observer::SetLimits(std::size_t maxSessions, std::size_t maxPending, std::size_t maxTeardown) {
  metrics_.SetMaxSessions(maxSessions);
  metrics_.SetMaxPending(maxPending);
  metrics_.SetMaxTeardown(maxTeardown);
}

std::string Observer::MetricsText() const {
  Exposition out;
  metrics_.Write(out, log_.Dropped());
  WriteProcessMetrics(out);
  return out.Text();
}

}  // namespace rcbc::serve
