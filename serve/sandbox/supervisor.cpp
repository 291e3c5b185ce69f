#include "serve/sandbox/supervisor.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "serve/admission/pow_difficulty.h"
#include "serve/sandbox/filters/front_filters.h"
#include "serve/sandbox/filters/groups.h"
#include "serve/sandbox/spawner/child_steps.h"
#include "serve/sandbox/spawner/front_privileges.h"
#include "serve/sandbox/spawner/id_map.h"

namespace rcbc::serve::sandbox {
namespace {

// The server's requests to the supervisor and its answers, before the
// server releases it: pipes, [0] the read end.
std::array<int, 2> requests{-1, -1};
std::array<int, 2> answers{-1, -1};
// An answer: empty for done, else the problem.
using Answer = std::array<char, 256>;
pid_t supervisorPid = -1;
// The server's requests for the log file, and the supervisor's answers: a
// socket pair for life, [0] the supervisor's end. An answer is an errno
// byte (0: the descriptor comes with it).
std::array<int, 2> logChannel{-1, -1};
// Readings of the difficulty file, to the server: a socket pair for life,
// [0] the supervisor's end (DifficultyChannel).
std::array<int, 2> difficultyChannel{-1, -1};

// DifficultyWatch reads the difficulty file for the server whenever its
// period has passed, and sends a reading that differs from the last one.
class DifficultyWatch {
 public:
  explicit DifficultyWatch(const std::string& path) : path_(path) {}
  // Timeout is how long poll may wait before the next reading is due.
  int Timeout() const {
    if (path_.empty()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()) + 1);
  }
  void ReadIfDue() {
    if (path_.empty() || Clock::now() < due_) return;
    due_ = Clock::now() + kDifficultyFilePoll;
    DifficultyFileText read = ReadDifficultyFile(path_);
    if (last_ && *last_ == read) return;
    auto error = static_cast<std::int32_t>(read.error);
    std::array<iovec, 2> parts{{{&error, sizeof error}, {read.text.data(), read.text.size()}}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    // The server reads each reading at once; a full channel loses only a
    // reading the next one repeats.
    if (sendmsg(difficultyChannel[0], &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) last_ = std::move(read);
  }

 private:
  using Clock = std::chrono::steady_clock;
  const std::string path_;
  Clock::time_point due_{};
  std::optional<DifficultyFileText> last_;
};

// AnswerLogRequest opens the log file for one request and hands it over.
void AnswerLogRequest(const std::string& logPath) {
  char request = 0;
  if (read(logChannel[0], &request, 1) != 1) return;
  const int fd = logPath.empty() ? -1 : open(logPath.c_str(), sandbox::groups::kLogFileFlags, 0640);
  const int openError = fd >= 0 ? 0 : (logPath.empty() ? ENOENT : errno);
  auto error = static_cast<char>(openError);  // errno values fit a byte
  iovec data{&error, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  (void)sendmsg(logChannel[0], &message, MSG_NOSIGNAL);
  if (fd >= 0) close(fd);
}

// Passes one signal on; the server's status once it has ended, else -1.
int HandleSignal(pid_t server, const signalfd_siginfo& info) {
  const auto sig = static_cast<int>(info.ssi_signo);
  if (sig != SIGCHLD) {
    // Naming the sender, so that the server can tell this copy from the
    // same sender's direct one (serve/mechanism/repeated_signals.h).
    (void)sigqueue(server, sig, sigval{.sival_int = static_cast<int>(info.ssi_pid)});
    return -1;
  }
  // As PID 1 of a container it is also every orphan's parent.
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
    if (ended != server) continue;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    (void)std::fprintf(stderr, "rcbc-serve: the serving process ended by signal %d (%s)\n",
                       WTERMSIG(status), sigdescr_np(WTERMSIG(status)));
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// Writes the server's id maps at each request, until the server releases
// the supervisor (or has ended).
void AnswerRequests(pid_t server) {
  char request = 0;
  while (read(requests[0], &request, 1) == 1) {
    std::string problem;
    Answer answer{};
    if (!sandbox::MapOwnIdsAndNobody(server, geteuid(), getegid(), problem)) {
      (void)std::snprintf(answer.data(), answer.size(), "%s", problem.c_str());
    }
    if (write(answers[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
  }
  close(requests[0]);
  close(answers[1]);
}

}  // namespace

pid_t ForkServer(std::string& problem) {
  const pid_t supervisor = getpid();
  if (pipe2(requests.data(), O_CLOEXEC) != 0 || pipe2(answers.data(), O_CLOEXEC) != 0 ||
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, logChannel.data()) != 0 ||
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, difficultyChannel.data()) != 0) {
    problem = std::string("cannot start the serving process: pipe2: ") + std::strerror(errno);
    return -1;
  }
  const pid_t server = fork();
  if (server < 0) {
    problem = std::string("cannot start the serving process: fork: ") + std::strerror(errno);
    return -1;
  }
  if (server > 0) {
    close(requests[1]);
    close(answers[0]);
    close(logChannel[1]);
    close(difficultyChannel[1]);
    return server;
  }
  close(requests[0]);
  close(answers[1]);
  close(logChannel[0]);
  close(difficultyChannel[0]);
  supervisorPid = supervisor;
  // A group of its own, so that a terminal's Ctrl-C, sent to the whole
  // foreground group, reaches it once, through the supervisor.
  (void)setpgid(0, 0);
  // A name of its own, so that `pkill -x rcbc-serve` (logrotate's SIGHUP)
  // signals the supervisor alone, which passes it on once.
  (void)prctl(PR_SET_NAME, "rcbc-server");
  // Dies with the supervisor; checked after, in case it died first.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != supervisor) _exit(1);
  return 0;
}

pid_t SupervisorPid() { return supervisorPid; }

int DifficultyChannel() { return difficultyChannel[1]; }

bool AskSupervisorForIdMaps(std::string& problem) {
  const char request = 'm';
  Answer answer{};
  if (write(requests[1], &request, 1) != 1 ||
      read(answers[0], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
    problem = std::string(sandbox::kCannotConfine) + ": the process started did not map the server's ids";
    return false;
  }
  answer.back() = '\0';
  problem = answer.data();
  return problem.empty();
}

void ReleaseSupervisor() {
  close(requests[1]);
  close(answers[0]);
}

int OpenLogAgain(const std::string& path) {
  (void)path;  // the supervisor's own, which it was given at start
  const char request = 'l';
  char error = 0;
  iovec data{&error, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  if (write(logChannel[1], &request, 1) != 1 || recvmsg(logChannel[1], &message, MSG_CMSG_CLOEXEC) != 1) {
    return -EPIPE;
  }
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (error != 0 || header == nullptr || header->cmsg_type != SCM_RIGHTS) return -(error != 0 ? error : EIO);
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

int Supervise(pid_t server, const std::string& logPath, const std::string& difficultyPath) {
  AnswerRequests(server);
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
  // What it still does: signal a server under another id, and open the log
  // file wherever the front could at start.
  std::string problem;
  if (signals < 0 || !sandbox::KeepCapabilities({CAP_KILL, CAP_DAC_OVERRIDE}, problem) ||
      !sandbox::KeepOutOfReach(problem) ||
      !sandbox::InstallSupervisorFilter(problem)) {
    if (signals < 0) problem = std::string("signalfd: ") + std::strerror(errno);
    (void)std::fprintf(stderr, "rcbc-serve: %s\n", problem.c_str());
    (void)kill(server, SIGKILL);
    (void)waitpid(server, nullptr, 0);
    return 1;
  }
  std::array<pollfd, 2> watched{{{signals, POLLIN, 0}, {logChannel[0], POLLIN, 0}}};
  DifficultyWatch difficulty(difficultyPath);
  for (;;) {
    const int ready = poll(watched.data(), watched.size(), difficulty.Timeout());
    difficulty.ReadIfDue();
    if (ready <= 0) continue;  // EINTR, or only the file's time
    if ((watched[1].revents & (POLLHUP | POLLERR)) != 0) {
      watched[1].fd = -1;  // the server's end is closed: it is ending
    } else if ((watched[1].revents & POLLIN) != 0) {
      AnswerLogRequest(logPath);
    }
    signalfd_siginfo info{};
    if ((watched[0].revents & POLLIN) == 0 || read(signals, &info, sizeof info) != sizeof info) continue;
    const int status = HandleSignal(server, info);
    if (status >= 0) return status;
  }
}

}  // namespace rcbc::serve::sandbox
