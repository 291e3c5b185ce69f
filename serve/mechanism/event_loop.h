#ifndef RCBC_SERVE_MECHANISM_EVENT_LOOP_H_
#define RCBC_SERVE_MECHANISM_EVENT_LOOP_H_

// serve/mechanism/: the mechanisms the policies above them run on, knowing
// nothing of sessions or limits: this event loop, the TCP listener and its
// accept pause (listener.h), the PROXY protocol header (proxy_protocol.h)
// and the filter for passed-on signals (repeated_signals.h). All four
// headers are its public face, and it includes nothing from another folder.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace rcbc::serve {

// WouldBlock tells whether a non-blocking call's |error| means "nothing
// now, try at the next event" rather than a failure.
inline bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

using Clock = std::chrono::steady_clock;

// EventLoop waits on file descriptors (epoll, level-triggered) and timers and
// calls their handlers, one at a time, on the thread that runs it. It knows
// nothing of sessions or limits: those live in the handlers.
class EventLoop {
 public:
  using FdHandler = std::function<void(std::uint32_t events)>;
  using TimerHandler = std::function<void()>;
  using TimerId = std::uint64_t;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // Init creates the epoll instance; false, with |problem| set, on failure.
  bool Init(std::string& problem);

  // Watch starts calling |handler| when |fd| is ready for |events| (EPOLLIN,
  // EPOLLOUT; errors and hang-ups come with them). |events| may be 0 to keep
  // the registration while waiting for nothing, errors and hang-ups included:
  // a descriptor that has hung up is not reported over and over while its
  // owner is not ready to act on it. Change alters the events, Forget ends
  // the registration; neither closes the descriptor. A handler may
  // register, change and forget any descriptor, its own included: an event
  // already fetched for a descriptor forgotten or re-registered since is
  // dropped, never handed to its successor.
  void Watch(int fd, std::uint32_t events, FdHandler handler);
  void Change(int fd, std::uint32_t events);
  void Forget(int fd);

  // After calls |handler| once, |delay| from now, unless cancelled first.
  TimerId After(Clock::duration delay, TimerHandler handler);
  void Cancel(TimerId id);

  // Run dispatches events until Stop is called.
  void Run();
  void Stop() { running_ = false; }

 private:
  struct Registration {
    std::uint32_t generation;
    std::uint32_t events;  // 0: not in the epoll set at all
    FdHandler handler;
  };
  void Control(int op, int fd, const Registration& registration);
  void RunDueTimers();
  int MillisecondsToNextTimer() const;

  int epoll_ = -1;
  bool running_ = false;
  std::uint32_t nextGeneration_ = 1;
  std::unordered_map<int, Registration> fds_;
  TimerId nextTimer_ = 1;
  std::map<std::pair<Clock::time_point, TimerId>, TimerHandler> timers_;
  std::unordered_map<TimerId, Clock::time_point> timerDue_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_MECHANISM_EVENT_LOOP_H_
