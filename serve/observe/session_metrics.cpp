/*
 * Counts what the front reports about connections and writes it all as metrics. Free text is first
 * brought to a fixed spelling or to "other", so that odd input makes no series of its own. A
 * connection from a reserved source touches only the two reserved counters; a player's counts as
 * an end, and as a game too if it has a confinement. Write changes no state, so it can run at each
 * scrape.
 */
#include "serve/observe/session_metrics.h"

#include <algorithm>
#include <array>

#ifndef RCBC_VERSION
#define RCBC_VERSION "unknown"
#endif

#include "serve/observe/observer.h"

namespace rcbc::serve {
namespace {

// EndLabel gives only labels listed here, so a new kind of end is counted as other until its
// underscored name is added.
constexpr std::array<std::string_view, 16> kEnds = {
    "exit_0",      "exit_1",     "exit_other", "signal",  "hangup",
    "idle_timeout", "time_limit", "drain",     "preempted", "proxy_header_untrusted",
    "pow_wrong",   "pow_late",   "refused",    "spawn_failed", "events_flood", "other"};
constexpr std::array<std::string_view, 4> kVerdicts = {"forged", "failed", "replay", "none"};
// These keep their dashes, as Refused does not replace them. It passes a well-formed limit on
// without looking it up here.
constexpr std::array<std::string_view, 5> kLimits = {"max-sessions", "max-per-source",
                                                     "rate-per-source", "proxy-header", "spawn-failed"};
// Spelt with underscores, since PowChecked replaces the dashes before the lookup: "too-long" is
// found as too_long.
constexpr std::array<std::string_view, 7> kPowResults = {"valid", "wrong", "late", "too_long", "hangup",
                                                         "signed", "signed_wrong"};

std::string Underscored(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Bounded keeps a label value the front's own code chose (a short word of
// lower-case letters, digits and dashes) and turns anything else into
// "other", so that no value from outside can grow the label set.
std::string Bounded(std::string_view value) {
  // "max-per-source" passes; "an unknown limit!" fails on its first space, and an empty value or
  // one of more than 32 characters fails too.
  const bool word = !value.empty() && value.size() <= 32 &&
                    std::all_of(value.begin(), value.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
                    });
  return word ? std::string(value) : "other";
}

bool Known(std::span<const std::string_view> known, std::string_view value) {
  return std::find(known.begin(), known.end(), value) != known.end();
}

}  // namespace

std::string EndLabel(std::string_view end, std::string_view admission) {
  // The exact codes come before the prefix, which would swallow them: "exit 1" is exit_1, but
  // "exit 127" is exit_other.
  if (end == "exit 0") return "exit_0";
  if (end == "exit 1") return "exit_1";
  if (end.starts_with("exit ")) return "exit_other";
  if (end.starts_with("signal ")) return "signal";
  // A failed spawn ends as "refused" too; only the admission tells it apart.
  if (end == "refused" && admission == "spawn-failed") return "spawn_failed";
  std::string label = Underscored(end);
  return Known(kEnds, label) ? label : "other";
}

// Each counter gets its label name and the labels known in advance, which are written even at 0.
// The histograms get the upper bounds of their buckets in seconds, in rising order; the +Inf
// bucket is added when they are written.
SessionMetrics::SessionMetrics()
    : sessions_("end", kEnds),
      reservedSessions_("end", kEnds),
      verdicts_("verdict", kVerdicts),
      reservedVerdicts_("verdict", kVerdicts),
      refusals_("limit", kLimits),
      powChecks_("result", kPowResults),
      duration_({0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1200}),
      firstByte_({0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}),
      cpu_({0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5, 30, 120, 600}),
      powSeconds_({0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120}) {}

void SessionMetrics::SessionEnded(const SessionRecord& record) {
  const std::string end = EndLabel(record.end, record.admission);
  const std::string verdict = Known(kVerdicts, record.verdict) ? record.verdict : "other";
  // The early return keeps the health check out of the players' traffic, durations and CPU time:
  // after one game and its reserved copy, each with 10 bytes in, the received total is 10, not 20.
  if (record.reserved) {
    reservedSessions_.Add(end);
    if (!record.confinement.empty()) reservedVerdicts_.Add(verdict);
    return;
  }
  sessions_.Add(end);
  // Bytes are added before the test for a game, so the traffic of a connection that never became
  // one is in the totals as well.
  bytesIn_ += record.bytesIn;
  bytesOut_ += record.bytesOut;
  if (record.confinement.empty()) return;  // no game: a refusal or a failed proof of work
  verdicts_.Add(verdict);
  queries_ += record.queries;
  macs_ += record.macs;
  duration_.Observe(record.durationSeconds);
  // An absent value is not observed at all; taken as 0 it would fill the lowest bucket. The counts
  // of these three can thus be lower than the duration's.
  if (record.firstByteSeconds) firstByte_.Observe(*record.firstByteSeconds);
  if (record.cpuSeconds) cpu_.Observe(*record.cpuSeconds);
  if (record.powSeconds) powSeconds_.Observe(*record.powSeconds);
}

// Leaves the session counters alone: the end of the same connection is counted by SessionEnded, so
// one refusal can appear in both families.
void SessionMetrics::Refused(std::string_view limit) { refusals_.Add(Bounded(limit)); }

void SessionMetrics::PowChecked(std::string_view result) {
  const std::string label = Underscored(result);
  powChecks_.Add(Known(kPowResults, label) ? label : "other");
}

void SessionMetrics::Occupancy(std::size_t live, std::size_t pending, std::size_t teardown) {
  live_ = live;
  pending_ = pending;
  teardown_ = teardown;
}

void SessionMetrics::Write(Exposition& out, std::uint64_t logLinesDropped) const {
  // The text format wants HELP and TYPE ahead of a family's samples; the two lambdas keep that
  // order for the families with a single sample.
  const auto gauge = [&](std::string_view name, std::string_view help, double value) {
    out.Family(name, "gauge", help);
    out.Sample(name, value);
  };
  const auto counter = [&](std::string_view name, std::string_view help, std::uint64_t value) {
    out.Family(name, "counter", help);
    out.Sample(name, static_cast<double>(value));
  };
  out.Family("rcbc_front_info", "gauge", "The front's commit and how it confines sessions; always 1.");
  out.Sample("rcbc_front_info", 1,
             {{"version", RCBC_VERSION}, {"confinement", confinement_}, {"session_limits", limits_}});
  sessions_.Write(out, "rcbc_sessions_total",
                  "Players' connections ended, by how: the game's exit, a limit, a hang-up, a refusal.");
  reservedSessions_.Write(out, "rcbc_reserved_sessions_total",
                          "Connections from reserved sources (the health check) ended, by how.");
  verdicts_.Write(out, "rcbc_verdicts_total", "Players' games ended, by verdict.");
  reservedVerdicts_.Write(out, "rcbc_reserved_verdicts_total",
                          "Games from reserved sources (the health check) ended, by verdict.");
  refusals_.Write(out, "rcbc_refusals_total",
                  "Connections refused before a process started, by the limit (option) that refused them.");
  powChecks_.Write(out, "rcbc_pow_checks_total",
                   "Proof-of-work answers checked, by result (signed: the operators' signed pass).");
  gauge("rcbc_pow_difficulty", "Rounds of proof of work asked of new connections now; 0: none.",
        static_cast<double>(powDifficulty_));
  gauge("rcbc_live_sessions",
        "Games now, each holding a slot of --max-sessions: a player connected or a service running.",
        static_cast<double>(live_));
  gauge("rcbc_pending_connections", "Connections on their way to a game now (PROXY header, proof of work).",
        static_cast<double>(pending_));
  gauge("rcbc_teardown_sessions",
        "Sessions whose game is over, their processes still being ended and reaped (no slot held).",
        static_cast<double>(teardown_));
  gauge("rcbc_max_sessions", "The cap on live sessions (--max-sessions).", static_cast<double>(maxSessions_));
  // A cap of 0 means that none was given; written out, it would read as if nothing were allowed.
  if (maxPending_ > 0) {
    gauge("rcbc_max_pending_connections", "The cap on pending connections.", static_cast<double>(maxPending_));
  }
  if (maxTeardown_ > 0) {
    gauge("rcbc_max_teardown_sessions", "The cap on sessions in teardown (--max-teardown).",
          static_cast<double>(maxTeardown_));
  }
  duration_.Write(out, "rcbc_session_duration_seconds", "How long players' games lasted, connect to close.");
  firstByte_.Write(out, "rcbc_first_byte_seconds",
                   "From a player's connect to the game's first byte.");
  cpu_.Write(out, "rcbc_session_cpu_seconds", "CPU time of a game's own processes, user and system.");
  powSeconds_.Write(out, "rcbc_pow_solve_seconds",
                    "How long players took to answer the proof of work, for games that started.");
  counter("rcbc_session_received_bytes_total", "Bytes received from players.", bytesIn_);
  counter("rcbc_session_sent_bytes_total", "Bytes sent to players.", bytesOut_);
  counter("rcbc_queries_total", "Queries players spent in their games.", queries_);
  counter("rcbc_macs_total", "MACs the games issued to players.", macs_);
  // The log keeps this count itself, so it is handed in by the caller rather than added up here.
  counter("rcbc_log_lines_dropped_total",
          "Log lines lost: the log's reader or disk did not keep up, or a write failed.", logLinesDropped);
}

}  // namespace rcbc::serve
