#ifndef RCBC_SERVE_MECHANISM_REPEATED_SIGNALS_H_
#define RCBC_SERVE_MECHANISM_REPEATED_SIGNALS_H_

#include <sys/signalfd.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace rcbc::serve {

// RepeatedSignals tells the server's copies of one signal apart. The process
// started passes on what it receives with sigqueue, naming the original
// sender (serve/sandbox/supervisor.h); a sender that signals every process
// of the front at once (systemctl stop, pkill -f) reaches the server twice,
// directly and passed on, and a second SIGTERM would end every game instead
// of draining. The first copy counts; the other, from the same sender within
// kWindow, is dropped. Another SIGTERM later, or from anyone else, counts.
class RepeatedSignals {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{1};

  // |supervisor| is the pid that passes signals on (the parent), or -1.
  explicit RepeatedSignals(pid_t supervisor) : supervisor_(supervisor) {}

  // IsCopy is true for the second copy of a signal already counted.
  bool IsCopy(const signalfd_siginfo& info, Clock::time_point now);

 private:
  struct Seen {
    std::uint32_t signal;
    std::int64_t sender;
    bool passedOn;
    Clock::time_point at;
  };
  pid_t supervisor_;
  std::vector<Seen> seen_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_MECHANISM_REPEATED_SIGNALS_H_
