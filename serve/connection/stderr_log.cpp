/*
 * Cuts a byte stream into log lines, keeping the unfinished tail in line_ across Add calls until a
 * newline, the length cap or End emits it.
 */
#include "serve/connection/stderr_log.h"

namespace rcbc::serve {

void StderrLog::Add(std::string_view bytes) {
  for (const char c : bytes) {
    if (lines_ == kMaxErrorLines) {
      ++unlogged_;
      continue;
    }
    if (c == '\n') {
      Emit(line_);
      line_.clear();
      continue;
    }
    line_ += c;
    if (line_.size() == kMaxErrorLine) {
      Emit(line_);
      line_.clear();
    }
  }
}

void StderrLog::End() {
  if (!line_.empty()) Emit(line_);
  line_.clear();
}

void StderrLog::Emit(std::string_view line) {
  if (lines_ == kMaxErrorLines || bytesLogged_ + line.size() > kMaxErrorBytes) {
    // Latches the byte limit too: with 4000 bytes logged, a 200-byte line is refused, and later
    // lines are only counted, even short ones that would fit.
    lines_ = kMaxErrorLines;  // the rest is counted, not logged
    unlogged_ += line.size() + 1;
    return;
  }
  ++lines_;
  bytesLogged_ += line.size();
  observer_.WriteExpendable(JsonLine("stderr").Add("session", session_).Add("peer", peer_).Add("line", line));
}

}  // namespace rcbc::serve
