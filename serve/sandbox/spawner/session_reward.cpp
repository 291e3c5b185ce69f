#include "serve/sandbox/spawner/session_reward.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "serve/sandbox/spawner/memory.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr char kReward[] = "reward";
constexpr char kNext[] = "reward.next";  // made beside it, then swapped in

// SelfFd names the file opened as |fd| under /proc, wherever it is.
std::string SelfFd(int fd) { return "self/fd/" + std::to_string(fd); }

// ReadUpTo fills |text| from |fd| as far as it goes, its length in
// |length|: from the file's start, whatever was read of it before, where
// |fromStart| (a file, not a pipe); false, with errno set, on a read error.
template <std::size_t N>
bool ReadUpTo(int fd, std::array<char, N>& text, std::size_t& length, bool fromStart = false) {
  length = 0;
  while (length < text.size()) {
    const ssize_t n = fromStart ? pread(fd, text.data() + length, text.size() - length, static_cast<off_t>(length))
                                : read(fd, text.data() + length, text.size() - length);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    length += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t length) {
  for (std::size_t written = 0; written < length;) {
    const ssize_t n = write(fd, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
         SameTime(a.st_ctim, b.st_ctim);
}

// Remove takes away whatever |name| in |dir| is, a file or a folder.
void Remove(int dir, const char* name) {
  if (unlinkat(dir, name, 0) != 0 && errno == EISDIR) (void)unlinkat(dir, name, AT_REMOVEDIR);
}

// What the helper that reads as a session sends back, before the text.
struct HelperReport {
  int error = 0;  // errno of the step that failed, 0 if none did
  bool readable = false;
};

}  // namespace

bool SessionReward::Open() {
  // Written before each session, read by no init, and holding the reward.
  void* memory = SpawnerOnlyMemory(2 * sizeof(Seen));
  if (memory == nullptr) return false;
  now_ = new (memory) Seen;
  last_ = new (static_cast<char*>(memory) + sizeof(Seen)) Seen;
  return true;
}

RewardFailure SessionReward::Refresh() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT;
  const auto file = static_cast<int>(syscall(SYS_openat2, hostRoot_, path_, &how, sizeof how));
  if (file < 0) return {"open the reward file", errno};
  const Seen& seen = *now_;
  const Seen& last = *last_;
  RewardFailure failure;
  if (!Look(file, *now_)) {
    failure = {"inspect the reward file", errno};
  } else if (!current_ || !SameFile(seen.file, last.file) || seen.readable != last.readable ||
             (seen.readable && (seen.length != last.length ||
                                std::memcmp(seen.text.data(), last.text.data(), seen.length) != 0))) {
    failure = Copy(file);
  }
  close(file);
  return failure;
}

// Look reads what the spawner can see of |file| (opened O_PATH): its
// status, and its content where the spawner may read it. A file only
// sessions may read (a group the spawner is not in) is told apart by its
// status alone. The file stays open for reading while the path leads to
// it, so that looking again is one read from its start.
bool SessionReward::Look(int file, Seen& seen) {
  seen.readable = false;
  if (fstat(file, &seen.file) != 0) return false;
  const bool same = text_ >= 0 && S_ISREG(seen.file.st_mode) && seen.file.st_dev == textFile_.st_dev &&
                    seen.file.st_ino == textFile_.st_ino;
  if (!same && text_ >= 0) {
    close(text_);
    text_ = -1;
  }
  if (!S_ISREG(seen.file.st_mode)) return true;
  if (!same) {
    text_ = openat(proc_, SelfFd(file).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    textFile_ = seen.file;
  }
  // A file that cannot be read now is told apart by its status.
  seen.readable = text_ >= 0 && ReadUpTo(text_, seen.text, seen.length, true);
  return true;
}

// Copy makes /run/reward anew from |file|, as the sessions would read it,
// beside the old one, and swaps it in at once: a session starting meanwhile
// finds one or the other, never none.
RewardFailure SessionReward::Copy(int file) {
  current_ = false;
  Remove(run_, kNext);  // left by a copy that failed
  if (S_ISREG(now_->file.st_mode)) {
    bool readable = false;
    std::size_t length = 0;
    std::array<char, kCopied> text{};
    if (!ReadAsSession(file, readable, length, text)) return {"read the reward file", errno};
    const int next = openat(run_, kNext, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (next < 0) return {"make /run/reward", errno};
    // The mode is set after, so that no umask takes bits away.
    const bool copied = WriteAll(next, text.data(), length) && fchmod(next, readable ? 0444 : 0) == 0;
    const int error = errno;
    close(next);
    if (!copied) return {"copy the reward file", error};
  } else if (mkdirat(run_, kNext, 0700) != 0 || fchmodat(run_, kNext, 0555, 0) != 0) {
    return {"make /run/reward", errno};
  }
  if (renameat2(run_, kNext, run_, kReward, RENAME_EXCHANGE) == 0) {
    Remove(run_, kNext);  // the old copy, which sessions that opened it keep
  } else if (errno != ENOENT || renameat(run_, kNext, run_, kReward) != 0) {
    return {"put /run/reward in place", errno};
  }
  std::swap(now_, last_);
  current_ = true;
  return {};
}

// ReadAsSession reads |file| as a session would: a file it may not open is
// not |readable|. Where sessions are 65534 outside, a helper process with
// those ids reads it and hands the text over a pipe; false, with errno set,
// if reading fails otherwise.
bool SessionReward::ReadAsSession(int file, bool& readable, std::size_t& length,
                                  std::array<char, kCopied>& text) const {
  const auto read = [&](HelperReport& report) {
    const int from = openat(proc_, SelfFd(file).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    report.readable = from >= 0;
    if (from < 0 && errno != EACCES) report.error = errno;
    if (from >= 0 && !ReadUpTo(from, text, length)) report.error = errno;
    if (from >= 0) close(from);
  };
  HelperReport report;
  length = 0;
  if (!asNobody_) {
    read(report);
  } else {
    std::array<int, 2> ends{-1, -1};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) return false;
    const pid_t helper = fork();
    if (helper < 0) {
      close(ends[0]);
      close(ends[1]);
      return false;
    }
    if (helper == 0) {
      constexpr unsigned kNobody = 65534;
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
          syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
        report.error = errno;
      } else {
        read(report);
      }
      const bool sent = WriteAll(ends[1], reinterpret_cast<const char*>(&report), sizeof report) &&
                        WriteAll(ends[1], text.data(), length);
      _exit(sent ? 0 : 1);
    }
    close(ends[1]);
    std::array<char, sizeof(HelperReport) + kCopied> received{};
    std::size_t got = 0;
    const bool whole = ReadUpTo(ends[0], received, got);
    close(ends[0]);
    int status = 0;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    if (!whole || got < sizeof report || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      errno = EIO;
      return false;
    }
    std::memcpy(&report, received.data(), sizeof report);
    length = got - sizeof report;
    std::memcpy(text.data(), received.data() + sizeof report, length);
  }
  readable = report.readable;
  errno = report.error;
  return report.error == 0;
}

}  // namespace rcbc::serve::sandbox
