/*
 * Pairs a signal with its twin from the other delivery path and forgets both, so that a third
 * delivery counts anew.
 */
#include "serve/mechanism/repeated_signals.h"

#include <signal.h>

#include <algorithm>

namespace rcbc::serve {

bool RepeatedSignals::IsCopy(const signalfd_siginfo& info, Clock::time_point now) {
  std::erase_if(seen_, [now](const Seen& s) { return now - s.at > kWindow; });
  const bool passedOn = info.ssi_code == SI_QUEUE && supervisor_ > 0 &&
                        static_cast<pid_t>(info.ssi_pid) == supervisor_;
  // A passed-on signal carries the supervisor's pid, so its original sender is taken from the
  // queued value.
  const std::int64_t sender = passedOn ? std::int64_t{info.ssi_int} : std::int64_t{info.ssi_pid};
  const auto copy = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
    return s.signal == info.ssi_signo && s.sender == sender && s.passedOn != passedOn;
  });
  if (copy != seen_.end()) {
    seen_.erase(copy);
    return true;
  }
  seen_.push_back({info.ssi_signo, sender, passedOn, now});
  return false;
}

}  // namespace rcbc::serve
