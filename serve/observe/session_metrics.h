#ifndef RCBC_SERVE_OBSERVE_SESSION_METRICS_H_
#define RCBC_SERVE_OBSERVE_SESSION_METRICS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "serve/observe/exposition.h"

namespace rcbc::serve {

struct SessionRecord;

// EndLabel gives the bounded label a session's end is counted under:
// "exit 0" -> exit_0, "exit 1" -> exit_1, any other exit status ->
// exit_other, "signal SIGKILL" -> signal, "idle-timeout" -> idle_timeout, a
// connection refused before its process started for want of one ->
// spawn_failed; anything not known -> other.
std::string EndLabel(std::string_view end, std::string_view admission);

// SessionMetrics are the front's counters, gauges and histograms of
// connections and games, fed by the Observer, written by Exposition.
// Sessions from reserved sources (the operators' health check) are counted
// apart, their ends and verdicts both, and kept out of the players' figures:
// a dashboard shows the health check's wins beside the players'.
class SessionMetrics {
 public:
  SessionMetrics();
  void SessionEnded(const SessionRecord& record);
  void Refused(std::string_view limit);
  void PowChecked(std::string_view result);
  void Occupancy(std::size_t live, std::size_t pending, std::size_t teardown = 0);
  void SetMaxSessions(std::size_t maxSessions) { maxSessions_ = maxSessions; }
  void SetMaxPending(std::size_t maxPending) { maxPending_ = maxPending; }
  void SetPowDifficulty(std::uint32_t rounds) { powDifficulty_ = rounds; }
  void SetMaxTeardown(std::size_t maxTeardown) { maxTeardown_ = maxTeardown; }
  void SetConfinement(std::string_view confinement, std::string_view limits) {
    confinement_ = confinement;
    limits_ = limits;
  }
  // Write gives every family; |logLinesDropped| comes from the log.
  void Write(Exposition& out, std::uint64_t logLinesDropped) const;

 private:
  LabelledCounter sessions_;
  LabelledCounter reservedSessions_;
  LabelledCounter verdicts_;
  LabelledCounter reservedVerdicts_;
  LabelledCounter refusals_;
  LabelledCounter powChecks_;
  std::uint64_t bytesIn_ = 0;
  std::uint64_t bytesOut_ = 0;
  std::uint64_t queries_ = 0;
  std::uint64_t macs_ = 0;
  Histogram duration_;
  Histogram firstByte_;
  Histogram cpu_;
  Histogram powSeconds_;
  std::size_t live_ = 0;
  std::size_t pending_ = 0;
  std::size_t teardown_ = 0;
  std::size_t maxSessions_ = 0;
  std::size_t maxPending_ = 0;
  std::uint32_t powDifficulty_ = 0;
  std::size_t maxTeardown_ = 0;
  std::string confinement_;
  std::string limits_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OBSERVE_SESSION_METRICS_H_
