#ifndef RCBC_SERVE_MECHANISM_RUN_UNTIL_H_
#define RCBC_SERVE_MECHANISM_RUN_UNTIL_H_

// For tests that drive a real EventLoop: run it until a condition holds.

#include <chrono>
#include <functional>

#include "serve/mechanism/event_loop.h"

namespace rcbc::serve {

// RunUntil runs |loop| until |over| holds, checking between reports, for at
// most |limit|; it says whether |over| held at the end.
inline bool RunUntil(EventLoop& loop, const std::function<bool()>& over,
                     Clock::duration limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  std::function<void()> check = [&] {
    if (over() || Clock::now() > deadline) {
      loop.Stop();
    } else {
      loop.After(std::chrono::milliseconds(1), check);
    }
  };
  loop.After(Clock::duration::zero(), check);
  loop.Run();
  return over();
}

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_MECHANISM_RUN_UNTIL_H_
