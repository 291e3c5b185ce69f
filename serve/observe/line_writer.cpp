#include "serve/observe/line_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "serve/observe/json_log.h"

namespace rcbc::serve {
namespace {

// CutBack removes the |written| bytes of a line cut short from the end of a
// regular file, so that the file stays whole lines. Nothing can be taken
// back from a pipe or a socket.
void CutBack(int fd, std::size_t written) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  const auto back = static_cast<off_t>(written);
  if (end < back) return;
  if (ftruncate(fd, end - back) == 0) (void)lseek(fd, end - back, SEEK_SET);
}

}  // namespace

struct LineWriter::State {
  struct Item {
    std::string text;
    std::uint64_t reportsLost = 0;  // a "log-lost" line: the lines it tells of
    bool reopen = false;            // not a line: open the path again here
  };

  std::mutex mutex;
  std::condition_variable wake;     // for the thread: work, or the end
  std::condition_variable written;  // for WaitWritten: the queue is empty
  std::deque<Item> queue;
  std::size_t queuedBytes = 0;
  std::size_t capacity = 0;
  std::uint64_t unreported = 0;  // lost lines no "log-lost" line has told of yet
  std::atomic<std::uint64_t> dropped{0};
  bool reopenQueued = false;
  bool writing = false;  // the thread holds an item outside the lock
  bool closing = false;

  // The thread's alone once it runs.
  int fd = -1;
  bool owned = false;
  std::string path;
  OpenFile open;
  bool failing = false;  // the last write failed, and stderr was told

  void Run();
  bool WriteWhole(const std::string& text);
  void ReopenPath();
  void Lost(const Item& item);
};

void LineWriter::State::Run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return closing || !queue.empty(); });
    if (queue.empty()) break;  // closing, and all written
    Item item = std::move(queue.front());
    queue.pop_front();
    queuedBytes -= item.text.size();
    if (item.reopen) reopenQueued = false;
    writing = true;
    lock.unlock();
    bool ok = true;
    if (item.reopen) {
      ReopenPath();
    } else {
      ok = WriteWhole(item.text);
    }
    lock.lock();
    writing = false;
    if (!ok) Lost(item);
    if (queue.empty()) written.notify_all();
  }
  if (owned) close(fd);
}

void LineWriter::State::Lost(const Item& item) {
  // A "log-lost" line that cannot be written passes its count on to the next.
  if (item.reportsLost > 0) {
    unreported += item.reportsLost;
  } else {
    ++unreported;
    dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

bool LineWriter::State::WriteWhole(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : ENOSPC;
    if (done > 0) CutBack(fd, done);
    if (!failing) {
      // The log is the organiser's record: say where they will see it that
      // it is being lost; the count follows in the log when it works again.
      (void)std::fprintf(stderr, "rcbc-serve: cannot write the log: %s\n", std::strerror(error));
    }
    failing = true;
    return false;
  }
  failing = false;
  return true;
}

void LineWriter::State::ReopenPath() {
  if (path.empty()) return;
  const int reopened = open(path);
  if (reopened < 0) {
    // Keep writing where we were, and say so there.
    (void)WriteWhole(
        JsonLine("log-reopen-failed").Add("path", path).Add("error", std::strerror(-reopened)).Text());
    return;
  }
  if (owned) close(fd);
  fd = reopened;
  owned = true;
  (void)WriteWhole(JsonLine("log-reopened").Add("path", path).Text());
}

int LineWriter::OpenForAppending(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0640);
  return fd >= 0 ? fd : -errno;
}

LineWriter::LineWriter(int fd, bool owned, std::string path, std::size_t capacity, OpenFile open)
    : state_(std::make_shared<State>()) {
  state_->open = std::move(open);
  state_->fd = fd;
  state_->owned = owned;
  state_->path = std::move(path);
  state_->capacity = capacity;
  // Signals are the event loop's to read: none may land on this thread.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread([state = state_] { state->Run(); }).detach();
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

LineWriter::~LineWriter() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_one();
  // The thread is detached and shares the state: a reader that never reads
  // again keeps it blocked, and the process ends without it.
  (void)WaitWritten(kCloseWait);
}

void LineWriter::Write(std::string line, bool expendable) {
  State& s = *state_;
  {
    const std::lock_guard lock(s.mutex);
    std::string lost;
    if (s.unreported > 0) lost = JsonLine("log-lost").Add("lines", s.unreported).Text();
    const std::size_t room = expendable ? s.capacity / 2 : s.capacity;
    if (s.queuedBytes + lost.size() + line.size() > room) {
      ++s.unreported;
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!lost.empty()) {
      s.queuedBytes += lost.size();
      s.queue.push_back({std::move(lost), s.unreported, false});
      s.unreported = 0;
    }
    s.queuedBytes += line.size();
    s.queue.push_back({std::move(line), 0, false});
  }
  s.wake.notify_one();
}

void LineWriter::Reopen() {
  State& s = *state_;
  {
    const std::lock_guard lock(s.mutex);
    if (s.path.empty() || s.reopenQueued) return;
    s.reopenQueued = true;
    s.queue.push_back({{}, 0, true});
  }
  s.wake.notify_one();
}

std::uint64_t LineWriter::Dropped() const { return state_->dropped.load(std::memory_order_relaxed); }

bool LineWriter::WaitWritten(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  return state_->written.wait_for(lock, wait, [this] { return state_->queue.empty() && !state_->writing; });
}

}  // namespace rcbc::serve
