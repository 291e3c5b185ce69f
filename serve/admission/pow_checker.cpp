/*
 * Runs the checks on one worker thread and brings the verdicts back to the event loop. Submit puts
 * a job in a queue guarded by the mutex, Work takes it out and adds the verdict to a second
 * guarded list, and a write to the eventfd makes the loop call OnResults. The callbacks never
 * cross threads: they wait in a map under their ticket, and only the ticket travels with the job.
 */
#include "serve/admission/pow_checker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rcbc::serve {
namespace {

constexpr int kNice = 10;

}  // namespace

PowChecker::PowChecker(EventLoop& loop, std::size_t capacity, std::optional<PowBypassKey> bypass)
    : loop_(loop), capacity_(capacity), bypass_(std::move(bypass)) {}

// The thread is joined before the eventfd is closed, because Work writes to it. Jobs still queued
// are dropped and their callbacks are not called.
PowChecker::~PowChecker() {
  if (thread_.joinable()) {
    {
      // Set under the mutex, so the change cannot fall between the worker's test of the flag and
      // its going to sleep.
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  if (wake_ >= 0) {
    loop_.Forget(wake_);
    close(wake_);
  }
}

bool PowChecker::Start(std::string& problem) {
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    problem = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  loop_.Watch(wake_, EPOLLIN, [this](std::uint32_t) { OnResults(); });
  try {
    thread_ = std::thread([this] { Work(); });
  } catch (const std::system_error& error) {
    // The eventfd stays open and watched after this failure; the destructor releases it.
    problem = std::string("cannot start the proof-of-work thread: ") + error.what();
    return false;
  }
  return true;
}

std::optional<PowChecker::Ticket> PowChecker::Submit(PowChallenge challenge, std::string answer,
                                                     Done done) {
  // A check holds its place until its verdict is delivered or it is cancelled, not just until the
  // worker takes it up.
  if (waiting_.size() >= capacity_) return std::nullopt;
  const Ticket ticket = next_++;
  waiting_.emplace(ticket, std::move(done));
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back({ticket, std::move(challenge), std::move(answer)});
  }
  work_.notify_one();
  return ticket;
}

void PowChecker::Cancel(Ticket ticket) { waiting_.erase(ticket); }

void PowChecker::Work() {
  // The checks yield the processor to the event loop: a flood of answers
  // must not delay another player's prompt. (On Linux a nice value is
  // per thread.)
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // The check runs unlocked; otherwise Submit and OnResults would hold up the loop for its whole
    // length.
    lock.unlock();
    PowVerdict verdict = PowVerdict::kWrong;
    // Without a key, a "b." answer goes to Accepts, which wants "s." and so gives kWrong.
    if (bypass_ && job.answer.starts_with("b.")) {
      verdict = bypass_->Verifies(job.challenge.Text(), job.answer) ? PowVerdict::kSigned : PowVerdict::kSignedWrong;
    } else if (job.challenge.Accepts(job.answer)) {
      verdict = PowVerdict::kSolved;
    }
    lock.lock();
    results_.emplace_back(job.ticket, verdict);
    const std::uint64_t one = 1;
    (void)write(wake_, &one, sizeof one);
  }
}

// The eventfd is read before the results are taken. A verdict added after the swap writes again
// and wakes the loop once more; in the opposite order that wake-up could be cleared and the
// verdict left lying.
void PowChecker::OnResults() {
  std::uint64_t count = 0;
  (void)read(wake_, &count, sizeof count);
  std::vector<std::pair<Ticket, PowVerdict>> results;
  {
    const std::lock_guard lock(mutex_);
    results.swap(results_);
  }
  for (const auto& [ticket, verdict] : results) {
    const auto found = waiting_.find(ticket);
    if (found == waiting_.end()) continue;  // cancelled
    // Moved out and erased first, so |done| may itself call Submit, which can change the map, and
    // finds this place already free. The mutex is not held here either.
    Done done = std::move(found->second);
    waiting_.erase(found);
    done(verdict);
  }
}

}  // namespace rcbc::serve
