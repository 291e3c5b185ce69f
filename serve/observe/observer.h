#ifndef RCBC_SERVE_OBSERVE_OBSERVER_H_
#define RCBC_SERVE_OBSERVE_OBSERVER_H_

// serve/observe/: what the front tells its operator, the JSON log, its
// writer thread and the metrics endpoint. Its public face: this header, which
// the connection's stages report to, and, for the entry that sets them up,
// json_log.h and metrics_server.h. The others are the folder's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serve/mechanism/event_loop.h"
#include "serve/observe/json_log.h"
#include "serve/observe/refusal_summary.h"
#include "serve/observe/session_metrics.h"

namespace rcbc::serve {

// SessionRecord is everything the front knows of one connection when it
// ends, whether it became a game or not: the "session" log line and the
// session metrics are both made from it, so they cannot disagree.
struct SessionRecord {
  std::uint64_t id = 0;
  std::string peer;       // the player: address:port, IPv6 in brackets
  std::string via;        // the balancer that sent a PROXY header for it, if any
  std::string admission;  // "accepted", or the limit that refused it
  std::string confinement;  // empty for a connection that never had a process
  double durationSeconds = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::string end;  // "exit 0", "signal SIGKILL", "hangup", "idle-timeout", "refused", ...
  std::uint64_t queries = 0;
  std::uint64_t macs = 0;
  std::string verdict = "none";  // "forged", "failed", "replay" or "none"
  std::uint64_t stderrBytesUnlogged = 0;  // of the service's standard error, past its share of the log
  std::optional<double> powSeconds;        // how long the proof of work took, if asked
  std::optional<double> firstByteSeconds;  // connect to the game's first byte, if it came
  std::optional<double> cpuSeconds;        // the session's processes, user and system
  std::string error;     // why the front could not serve it, if that is the end
  bool reserved = false;  // a reserved source (the operators' health check), not a player
  std::string powPass;    // "signed": the operators' signed pass let it in
};

// Observer is where the front reports what happens, for the operators: the
// JSON log and the counters behind the metrics. The front's mechanism and
// policy call it; it never calls back into them, and nothing it does can
// hold up the event loop.
class Observer {
 public:
  // Without an event loop, refusals not yet written wait for Flush; with
  // one, the Observer flushes them itself a second after the first.
  explicit Observer(Log& log) : log_(log) {}
  Observer(Log& log, EventLoop& loop) : log_(log), loop_(&loop) {}
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  ~Observer();

  // SessionEnded logs a connection's end, as one "session" line.
  void SessionEnded(const SessionRecord& record);
  // Refused counts a connection refused by |limit| (as the option that sets
  // it, e.g. "max-sessions") before any process started for it, from
  // |source| (an address, or a peer as the log names it: its port is left
  // out). The log gets "refused" lines with a count: at most one per address
  // and limit per second.
  void Refused(std::string_view source, std::string_view limit);
  // Flush writes the refusals counted but not yet written, one "refused"
  // line per source and limit, and starts a new interval. The front calls it
  // once more when it stops.
  void Flush();
  // PowChecked counts one proof-of-work answer and its |result|: "valid",
  // "wrong", "late", "too-long" or "hangup"; for the operators' signed
  // pass, "signed" or "signed-wrong".
  void PowChecked(std::string_view result);
  // SetPowDifficulty gives the rounds asked of new connections now.
  void SetPowDifficulty(std::uint32_t rounds) { metrics_.SetPowDifficulty(rounds); }
  // Occupancy reports the live sessions (games: a player connected or a
  // service running), the connections still on their way to one (PROXY
  // header, proof of work) and the sessions in teardown (games over, their
  // processes not yet reaped), whenever one changes.
  void Occupancy(std::size_t live, std::size_t pending, std::size_t teardown = 0);
  // Write logs any other event line as it is.
  void Write(const JsonLine& line) { log_.Write(line); }
  // WriteExpendable writes a line that may give way to the others: a
  // service's standard error, which never takes the room of a session line.
  void WriteExpendable(const JsonLine& line) { log_.Write(line, LineKind::kExpendable); }
  // SetLimits gives the caps the metrics show beside the occupancy; a
  // |maxPending| or |maxTeardown| of 0 is not shown.
  void SetLimits(std::size_t maxSessions, std::size_t maxPending = 0, std::size_t maxTeardown = 0);
  // SetConfinement names how sessions are confined and which limits bound
  // them (SessionLimits), for rcbc_front_info.
  void SetConfinement(std::string_view confinement, std::string_view limits) {
    metrics_.SetConfinement(confinement, limits);
  }
  // MetricsText gives every metric, the front's process included, in
  // Prometheus's text format (Exposition::kContentType).
  std::string MetricsText() const;

 private:
  Log& log_;
  EventLoop* loop_ = nullptr;
  std::optional<EventLoop::TimerId> flushTimer_;
  RefusalSummary refusals_;
  SessionMetrics metrics_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OBSERVE_OBSERVER_H_
