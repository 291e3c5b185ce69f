/*
 * Feeds hand-built signalfd records to RepeatedSignals and checks which ones it calls copies.
 * Direct and PassedOn build the two delivery paths, and times are offsets from one start, so
 * nothing has to wait.
 */
#include "serve/mechanism/repeated_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace rcbc::serve {
namespace {

constexpr pid_t kSupervisor = 40;

signalfd_siginfo Direct(std::uint32_t signal, pid_t sender) {
  signalfd_siginfo info{};
  info.ssi_signo = signal;
  info.ssi_code = SI_USER;
  info.ssi_pid = static_cast<std::uint32_t>(sender);
  return info;
}

signalfd_siginfo PassedOn(std::uint32_t signal, pid_t sender) {
  signalfd_siginfo info{};
  info.ssi_signo = signal;
  info.ssi_code = SI_QUEUE;
  info.ssi_pid = kSupervisor;
  // ssi_pid names the process that queued the signal, ssi_int the original sender; IsCopy chooses
  // between the two.
  info.ssi_int = sender;
  return info;
}

struct Delivery {
  signalfd_siginfo info;
  int afterMs;  // since the first delivery
  bool copy;
};

TEST(RepeatedSignalsTest, OnlyTheOtherCopyFromTheSameSenderWithinTheWindowIsDropped) {
  // In the 1500 ms row the first entry is older than the one-second window and is erased before
  // the search, so the second delivery counts.
  const struct {
    const char* what;
    std::vector<Delivery> deliveries;
  } cases[] = {
      {"direct, then passed on", {{Direct(SIGTERM, 7), 0, false}, {PassedOn(SIGTERM, 7), 5, true}}},
      {"passed on, then direct", {{PassedOn(SIGTERM, 7), 0, false}, {Direct(SIGTERM, 7), 5, true}}},
      {"a third copy counts",
       {{Direct(SIGTERM, 7), 0, false}, {PassedOn(SIGTERM, 7), 1, true}, {PassedOn(SIGTERM, 7), 2, false}}},
      {"another sender", {{Direct(SIGTERM, 7), 0, false}, {PassedOn(SIGTERM, 8), 5, false}}},
      {"another signal", {{Direct(SIGTERM, 7), 0, false}, {PassedOn(SIGINT, 7), 5, false}}},
      {"the same path twice", {{PassedOn(SIGTERM, 7), 0, false}, {PassedOn(SIGTERM, 7), 5, false}}},
      {"after the window", {{Direct(SIGTERM, 7), 0, false}, {PassedOn(SIGTERM, 7), 1500, false}}},
      {"SI_QUEUE from another process is direct",
       {{Direct(SIGTERM, 9), 0, false}, {[] { signalfd_siginfo i = PassedOn(SIGTERM, 9); i.ssi_pid = 9; return i; }(), 5, false}}},
  };
  for (const auto& c : cases) {
    // Fresh for each row, as an entry left unpaired could match a delivery of the next row.
    RepeatedSignals repeated(kSupervisor);
    const auto start = RepeatedSignals::Clock::now();
    for (const Delivery& d : c.deliveries) {
      EXPECT_EQ(repeated.IsCopy(d.info, start + std::chrono::milliseconds(d.afterMs)), d.copy)
          << c.what << ", at " << d.afterMs << " ms";
    }
  }
}

// With -1 the queued signal is read as direct, from sender 40 and not 7, so the two cannot pair.
TEST(RepeatedSignalsTest, WithoutASupervisorNothingIsACopy) {
  RepeatedSignals repeated(-1);
  const auto now = RepeatedSignals::Clock::now();
  EXPECT_FALSE(repeated.IsCopy(Direct(SIGTERM, 7), now));
  EXPECT_FALSE(repeated.IsCopy(PassedOn(SIGTERM, 7), now));
}

}  // namespace
}  // namespace rcbc::serve
