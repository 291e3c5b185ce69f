#include "serve/mechanism/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace rcbc::serve {
namespace {

using namespace std::chrono_literals;

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    ASSERT_TRUE(loop_.Init(problem)) << problem;
  }

  // RunFor runs the loop for about |time|, whatever its handlers do.
  void RunFor(Clock::duration time) {
    loop_.After(time, [this] { loop_.Stop(); });
    loop_.Run();
  }

  // Pipe gives a pipe's ends, with a byte waiting in it when |ready|.
  static std::pair<int, int> Pipe(bool ready) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    if (ready) {
      EXPECT_EQ(write(ends[1], "x", 1), 1);
    }
    return {ends[0], ends[1]};
  }

  EventLoop loop_;
};

TEST_F(EventLoopTest, AnEventFetchedForADescriptorForgottenOrReRegisteredSinceIsDropped) {
  enum class Then { kForget, kReuseTheNumber, kWatchAgain };
  const struct {
    const char* what;
    Then then;
  } cases[] = {
      {"forgotten", Then::kForget},
      {"forgotten, closed and its number reused", Then::kReuseTheNumber},
      {"watched again, for nothing", Then::kWatchAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both ready before the loop waits: one wake-up fetches both events, and
    // whichever is handled first does |c.then| to the other.
    const auto [a, aWriter] = Pipe(true);
    const auto [b, bWriter] = Pipe(true);
    int handled = 0;
    int successorCalls = 0;
    const auto first = [&](int self, int other) {
      if (handled++ > 0) return;
      loop_.Forget(self);
      loop_.Forget(other);
      if (c.then == Then::kReuseTheNumber) {
        const auto [fresh, freshWriter] = Pipe(false);
        ASSERT_EQ(dup3(fresh, other, O_CLOEXEC), other);
        close(fresh);
        close(freshWriter);
      }
      if (c.then != Then::kForget) loop_.Watch(other, 0, [&](std::uint32_t) { ++successorCalls; });
    };
    loop_.Watch(a, EPOLLIN, [&, a = a, b = b](std::uint32_t) { first(a, b); });
    loop_.Watch(b, EPOLLIN, [&, a = a, b = b](std::uint32_t) { first(b, a); });
    RunFor(20ms);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(successorCalls, 0);
    for (const int fd : {a, aWriter, b, bWriter}) {
      loop_.Forget(fd);
      close(fd);
    }
  }
}

TEST_F(EventLoopTest, ADescriptorWaitingForNothingIsNotReportedEvenOnceHungUp) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  close(ends[1]);
  std::vector<std::uint32_t> reports;
  loop_.Watch(ends[0], 0, [&](std::uint32_t events) {
    reports.push_back(events);
    // Level-triggered: reported at every wake-up until it waits for nothing.
    if (reports.size() == 3) {
      loop_.Change(ends[0], 0);
      loop_.Stop();
    }
  });
  RunFor(20ms);
  EXPECT_TRUE(reports.empty());
  loop_.Change(ends[0], EPOLLIN);
  const EventLoop::TimerId safety = loop_.After(10s, [this] { loop_.Stop(); });
  loop_.Run();
  loop_.Cancel(safety);
  RunFor(20ms);
  ASSERT_EQ(reports.size(), 3u);
  for (const std::uint32_t events : reports) EXPECT_NE(events & (EPOLLIN | EPOLLHUP), 0u) << events;
  // Forgetting does not close it.
  loop_.Forget(ends[0]);
  EXPECT_EQ(fcntl(ends[0], F_GETFD), FD_CLOEXEC);
  close(ends[0]);
}

TEST_F(EventLoopTest, TimersFireOnceEachInTheOrderOfTheirDeadlinesAndNeverEarly) {
  const Clock::time_point start = Clock::now();
  std::string fired;
  const auto timer = [&](char name, Clock::duration delay) {
    return loop_.After(delay, [&, name, delay] {
      fired += name;
      EXPECT_GE(Clock::now() - start, delay) << name;
    });
  };
  timer('d', 30ms);
  timer('b', 10ms);
  const EventLoop::TimerId cancelled = timer('x', 15ms);
  timer('c', 20ms);
  timer('a', 0ms);
  // Cancelled from a timer due just before it: gone, even if both are
  // overdue by the time either runs.
  const EventLoop::TimerId late = timer('y', 25ms);
  loop_.After(20ms, [&] { loop_.Cancel(late); });
  loop_.Cancel(cancelled);
  RunFor(60ms);
  EXPECT_EQ(fired, "abcd");
}

}  // namespace
}  // namespace rcbc::serve
