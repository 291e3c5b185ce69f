#ifndef RCBC_SERVE_ADMISSION_POW_CHECKER_H_
#define RCBC_SERVE_ADMISSION_POW_CHECKER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "serve/admission/pow_bypass.h"
#include "serve/admission/proof_of_work.h"
#include "serve/mechanism/event_loop.h"

namespace rcbc::serve {

// What a check found: a wrong answer, a solution, or the organisers' signed
// pass (pow_bypass.h), good or not.
enum class PowVerdict { kWrong, kSolved, kSigned, kSignedWrong };

// PowChecker checks proof-of-work answers on a thread of its own, so that a
// flood of answers (right or wrong, each costs the same to check) never holds
// up the event loop. At most |capacity| checks are queued; the results come
// back through an eventfd, and each |done| is called on the loop's thread.
// With |bypass|, an answer starting "b." is checked as a signed pass, on
// the same thread.
class PowChecker {
 public:
  using Ticket = std::uint64_t;
  using Done = std::function<void(PowVerdict verdict)>;

  PowChecker(EventLoop& loop, std::size_t capacity, std::optional<PowBypassKey> bypass = std::nullopt);
  PowChecker(const PowChecker&) = delete;
  PowChecker& operator=(const PowChecker&) = delete;
  ~PowChecker();

  // Start makes the eventfd and the thread; false, with |problem| set, if
  // either cannot be had.
  bool Start(std::string& problem);
  // Submit queues a check, or gives std::nullopt when the queue is full.
  std::optional<Ticket> Submit(PowChallenge challenge, std::string answer, Done done);
  // Cancel forgets a check's |done|; the check itself may still run.
  void Cancel(Ticket ticket);
  std::size_t Queued() const { return waiting_.size(); }

 private:
  struct Job {
    Ticket ticket;
    PowChallenge challenge;
    std::string answer;
  };
  void Work();
  void OnResults();

  EventLoop& loop_;
  const std::size_t capacity_;
  const std::optional<PowBypassKey> bypass_;
  int wake_ = -1;  // eventfd: results are ready
  Ticket next_ = 1;
  std::unordered_map<Ticket, Done> waiting_;  // loop thread only

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> jobs_;
  std::vector<std::pair<Ticket, PowVerdict>> results_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_ADMISSION_POW_CHECKER_H_
