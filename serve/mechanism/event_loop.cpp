#include "serve/mechanism/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace rcbc::serve {
namespace {

// epoll hands back the 64 bits it was given: the descriptor and the
// generation of its registration, so a stale event can be recognised.
std::uint64_t Pack(int fd, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

EventLoop::~EventLoop() {
  if (epoll_ >= 0) close(epoll_);
}

bool EventLoop::Init(std::string& problem) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    problem = std::string("epoll_create1: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void EventLoop::Control(int op, int fd, const Registration& registration) {
  epoll_event event{};
  event.events = registration.events;
  event.data.u64 = Pack(fd, registration.generation);
  // Fails only for a descriptor that is not open, or is already or not yet
  // in the set: faults of the caller, which the tests would show.
  (void)epoll_ctl(epoll_, op, fd, &event);
}

void EventLoop::Watch(int fd, std::uint32_t events, FdHandler handler) {
  Forget(fd);
  Registration& registration = fds_[fd] = Registration{nextGeneration_++, events, std::move(handler)};
  if (events != 0) Control(EPOLL_CTL_ADD, fd, registration);
}

void EventLoop::Change(int fd, std::uint32_t events) {
  const auto found = fds_.find(fd);
  if (found == fds_.end() || found->second.events == events) return;
  Registration& registration = found->second;
  const std::uint32_t before = registration.events;
  registration.events = events;
  if (before == 0) {
    Control(EPOLL_CTL_ADD, fd, registration);
  } else if (events == 0) {
    Control(EPOLL_CTL_DEL, fd, registration);
  } else {
    Control(EPOLL_CTL_MOD, fd, registration);
  }
}

void EventLoop::Forget(int fd) {
  const auto found = fds_.find(fd);
  if (found == fds_.end()) return;
  if (found->second.events != 0) Control(EPOLL_CTL_DEL, fd, found->second);
  fds_.erase(found);
}

EventLoop::TimerId EventLoop::After(Clock::duration delay, TimerHandler handler) {
  const TimerId id = nextTimer_++;
  const Clock::time_point due = Clock::now() + delay;
  timers_.emplace(std::make_pair(due, id), std::move(handler));
  timerDue_.emplace(id, due);
  return id;
}

void EventLoop::Cancel(TimerId id) {
  const auto found = timerDue_.find(id);
  if (found == timerDue_.end()) return;
  timers_.erase(std::make_pair(found->second, id));
  timerDue_.erase(found);
}

void EventLoop::RunDueTimers() {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    timerDue_.erase(node.key().second);
    node.mapped()();
  }
}

int EventLoop::MillisecondsToNextTimer() const {
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first.first - Clock::now();
  // Rounded up, so that a timer is never woken for too early and spun on.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms <= 0) return 0;
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void EventLoop::Run() {
  running_ = true;
  std::array<epoll_event, 64> ready{};
  while (running_) {
    const int n = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()),
                             MillisecondsToNextTimer());
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(n, 0)) && running_; ++i) {
      const auto fd = static_cast<int>(ready[i].data.u64 & 0xffffffffU);
      const auto generation = static_cast<std::uint32_t>(ready[i].data.u64 >> 32);
      const auto found = fds_.find(fd);
      if (found == fds_.end() || found->second.generation != generation) continue;
      // The handler may forget its own registration: call a copy.
      const FdHandler handler = found->second.handler;
      handler(ready[i].events);
    }
    RunDueTimers();
  }
}

}  // namespace rcbc::serve
