/*
 * Pins the text a scraper would read: the exposition format itself, the labels under which ends,
 * verdicts and refusals are counted, and the reading of request heads. Where metrics are written,
 * they go into a fresh Exposition and are compared as text, so a changed spelling or number format
 * fails. No socket is opened: of the server only ParseHttpRequest is called, with literal strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "serve/observe/exposition.h"
#include "serve/observe/metrics_server.h"
#include "serve/observe/observer.h"
#include "serve/observe/session_metrics.h"

namespace rcbc::serve {
namespace {

// Sample gives the line of |series| (name and labels) in |text|, or "".
std::string Sample(const std::string& text, const std::string& series) {
  // The leading newline and the trailing space pin the match to a whole series at the start of a
  // line: "rcbc_live_sessions" is not found in its own HELP line, nor as the head of a longer
  // name.
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(ExpositionTest, FamiliesSamplesAndHistogramsInTheTextFormat) {
  Exposition out;
  Histogram histogram({0.005, 0.25, 2.5});
  for (const double v : {0.125, 0.25, 0.5, 3.0}) histogram.Observe(v);  // a bound is in its bucket
  histogram.Write(out, "x_seconds", "How long.\nReally.");
  out.Family("y_total", "counter", "Ys.");
  out.Sample("y_total", 3, {{"why", "a\"b\\c\nd"}, {"z", ""}});
  EXPECT_EQ(out.Text(),
            "# HELP x_seconds How long. Really.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{le=\"0.005\"} 0\n"
            "x_seconds_bucket{le=\"0.25\"} 2\n"
            "x_seconds_bucket{le=\"2.5\"} 3\n"
            "x_seconds_bucket{le=\"+Inf\"} 4\n"
            "x_seconds_sum 3.875\n"
            "x_seconds_count 4\n"
            "# HELP y_total Ys.\n"
            "# TYPE y_total counter\n"
            "y_total{why=\"a\\\"b\\\\c\\nd\",z=\"\"} 3\n");
}

// The end alone does not settle the label: "refused" becomes spawn_failed when the admission is
// "spawn-failed". The last row has a newline where the prefix "exit " needs a space, so it matches
// nothing known and falls to other.
TEST(SessionMetricsTest, EndsAreCountedUnderABoundedSetOfLabels) {
  struct Case {
    const char* end;
    const char* admission;
    const char* label;
  };
  const Case cases[] = {
      {"exit 0", "accepted", "exit_0"},          {"exit 1", "accepted", "exit_1"},
      {"exit 77", "accepted", "exit_other"},     {"signal SIGKILL", "accepted", "signal"},
      {"idle-timeout", "accepted", "idle_timeout"}, {"time-limit", "accepted", "time_limit"},
      {"proxy-header-untrusted", "accepted", "proxy_header_untrusted"},
      {"pow-late", "accepted", "pow_late"},      {"refused", "max-sessions", "refused"},
      {"refused", "spawn-failed", "spawn_failed"}, {"unknown", "accepted", "other"},
      {"exit\n0", "accepted", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(EndLabel(c.end, c.admission), c.label) << c.end;
}

TEST(SessionMetricsTest, PlayersGamesAndTheHealthCheckAreCountedApart) {
  SessionMetrics metrics;
  SessionRecord game;
  game.admission = "accepted";
  game.confinement = "namespaces";
  game.end = "exit 0";
  game.verdict = "forged";
  game.durationSeconds = 2;
  game.firstByteSeconds = 0.02;
  game.cpuSeconds = 0.03;
  game.bytesIn = 10;
  metrics.SessionEnded(game);
  // The copy differs only in |reserved|, so anything it added to a player series would show as 2
  // where 1 is expected.
  SessionRecord check = game;
  check.reserved = true;
  metrics.SessionEnded(check);
  // With no confinement this record counts as an end but not as a game: it adds no verdict and no
  // duration, which is why the duration count below stays 1.
  SessionRecord refused;
  refused.admission = "max-per-source";
  refused.end = "refused";
  metrics.SessionEnded(refused);
  metrics.Refused("max-per-source");
  metrics.Refused("an unknown limit!");
  metrics.PowChecked("too-long");
  metrics.Occupancy(3, 1, 2);
  Exposition out;
  metrics.Write(out, 7);
  const std::string& text = out.Text();
  EXPECT_EQ(Sample(text, "rcbc_sessions_total{end=\"exit_0\"}"), "rcbc_sessions_total{end=\"exit_0\"} 1");
  EXPECT_EQ(Sample(text, "rcbc_sessions_total{end=\"refused\"}"), "rcbc_sessions_total{end=\"refused\"} 1");
  EXPECT_EQ(Sample(text, "rcbc_reserved_sessions_total{end=\"exit_0\"}"),
            "rcbc_reserved_sessions_total{end=\"exit_0\"} 1");
  EXPECT_EQ(Sample(text, "rcbc_verdicts_total{verdict=\"forged\"}"), "rcbc_verdicts_total{verdict=\"forged\"} 1");
  EXPECT_EQ(Sample(text, "rcbc_reserved_verdicts_total{verdict=\"forged\"}"),
            "rcbc_reserved_verdicts_total{verdict=\"forged\"} 1");
  // Nothing was counted as failed, yet the series is there with 0: known labels are written before
  // their first event.
  EXPECT_EQ(Sample(text, "rcbc_verdicts_total{verdict=\"failed\"}"), "rcbc_verdicts_total{verdict=\"failed\"} 0");
  EXPECT_EQ(Sample(text, "rcbc_refusals_total{limit=\"max-per-source\"}"),
            "rcbc_refusals_total{limit=\"max-per-source\"} 1");
  EXPECT_EQ(Sample(text, "rcbc_refusals_total{limit=\"other\"}"), "rcbc_refusals_total{limit=\"other\"} 1");
  EXPECT_EQ(Sample(text, "rcbc_pow_checks_total{result=\"too_long\"}"),
            "rcbc_pow_checks_total{result=\"too_long\"} 1");
  EXPECT_EQ(Sample(text, "rcbc_live_sessions"), "rcbc_live_sessions 3");
  EXPECT_EQ(Sample(text, "rcbc_pending_connections"), "rcbc_pending_connections 1");
  EXPECT_EQ(Sample(text, "rcbc_teardown_sessions"), "rcbc_teardown_sessions 2");
  EXPECT_EQ(Sample(text, "rcbc_session_duration_seconds_count"), "rcbc_session_duration_seconds_count 1");
  EXPECT_EQ(Sample(text, "rcbc_session_cpu_seconds_bucket{le=\"0.05\"}"),
            "rcbc_session_cpu_seconds_bucket{le=\"0.05\"} 1");
  EXPECT_EQ(Sample(text, "rcbc_session_received_bytes_total"), "rcbc_session_received_bytes_total 10");
  EXPECT_EQ(Sample(text, "rcbc_log_lines_dropped_total"), "rcbc_log_lines_dropped_total 7");
}

// An unfinished head is neither a request nor bad, so the caller can wait for more; a finished one
// without a request line, without a version or with another protocol's name is bad. Bare newlines
// end a head as CRLF does, and the query is cut from the path.
TEST(MetricsServerTest, RequestHeadsAreReadWhenCompleteAndBadOnesRefused) {
  struct Case {
    const char* head;
    bool complete;
    bool bad;
    const char* path;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true, false, "/metrics"},
      {"GET /livez?x=1 HTTP/1.0\n\n", true, false, "/livez"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", false, false, ""},
      {"GET /metrics\r\n\r\n", false, true, ""},
      {"\r\n\r\n", false, true, ""},
      {"GET /metrics SMTP/1.0\r\n\r\n", false, true, ""},
  };
  for (const Case& c : cases) {
    bool bad = false;
    const std::optional<HttpRequestLine> request = ParseHttpRequest(c.head, bad);
    EXPECT_EQ(request.has_value(), c.complete) << c.head;
    EXPECT_EQ(bad, c.bad) << c.head;
    if (request) {
      EXPECT_EQ(request->path, c.path);
    }
  }
}

}  // namespace
}  // namespace rcbc::serve
