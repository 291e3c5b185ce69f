#include "serve/sandbox/init_spawner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "serve/sandbox/child_steps.h"
#include "serve/sandbox/front_filters.h"
#include "serve/sandbox/front_privileges.h"
#include "serve/sandbox/session_init.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr int kChannels = 4;  // in, out, err, events

// The server's end of the socket to the spawner, and the spawner's pid; -1
// until it is started.
int spawner = -1;
pid_t spawnerPid = -1;

// The spawner's answer, one message of fixed size.
struct Answer {
  pid_t pid;     // the init, or -1
  bool started;  // false: |pid|, if set, was killed and is the server's to reap
  std::array<char, 244> problem;
};

// The spawner's own descriptors: its socket on 3 and the server's pidfd on
// 4, under the numbers a session's channels are moved to (0-3) or just
// above; what it receives, and the pipe it makes for each init, come after,
// so the init's moves cannot overwrite them (session_init.cpp).
constexpr int kSocketFd = 3;
constexpr int kServerFd = 4;

// A request: one byte, and the four channels as SCM_RIGHTS.
struct Request {
  char byte = 's';
  iovec data{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kChannels)> control{};
  msghdr message{};

  Request() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

bool Send(int socket, const std::array<int, kChannels>& fds) {
  Request request;
  cmsghdr* header = CMSG_FIRSTHDR(&request.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * kChannels);
  std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * kChannels);
  return sendmsg(socket, &request.message, MSG_NOSIGNAL) == 1;
}

// Receive waits for the next request; false once the server is gone.
bool Receive(int socket, std::array<int, kChannels>& fds) {
  Request request;
  ssize_t n = 0;
  do n = recvmsg(socket, &request.message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  const cmsghdr* header = CMSG_FIRSTHDR(&request.message);
  if (n != 1 || header == nullptr || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int) * kChannels)) {
    return false;
  }
  std::memcpy(fds.data(), CMSG_DATA(header), sizeof(int) * kChannels);
  return true;
}

// StartInit clones one init into new namespaces, as the server's child, and
// maps its ids. The init lives on after the clone without executing
// anything, so it gets a copy of the spawner's memory (no CLONE_VM).
Answer StartInit(InitArgs& args) {
  Answer answer{-1, false, {}};
  const auto fail = [&answer](const std::string& problem) {
    (void)std::snprintf(answer.problem.data(), answer.problem.size(), "%s", problem.c_str());
    return answer;
  };
  std::array<int, 2> mapped{-1, -1};
  if (pipe2(mapped.data(), O_CLOEXEC) != 0) return fail(std::string("pipe2: ") + std::strerror(errno));
  args.idsMapped = mapped[0];
  args.idsMappedWriter = mapped[1];
  alignas(64) static std::array<char, std::size_t{64} * 1024> initStack;
  const pid_t pid = clone(RunSessionInit, initStack.data() + initStack.size(),
                          kSessionNamespaces | CLONE_PARENT | SIGCHLD, &args);
  const int cloneError = errno;
  close(mapped[0]);
  if (pid < 0) {
    close(mapped[1]);
    return fail(std::string(kCannotConfine) + ": clone with new namespaces: " + std::strerror(cloneError));
  }
  answer.pid = pid;
  std::string problem;
  const char groups = MapIds(pid, problem);
  if (groups == 0 || write(mapped[1], &groups, 1) != 1) {
    close(mapped[1]);
    (void)kill(pid, SIGKILL);
    if (problem.empty()) {
      problem = std::string(kCannotConfine) + ": hand the init its id maps: " + std::strerror(errno);
    }
    return fail(problem);
  }
  close(mapped[1]);
  answer.started = true;
  return answer;
}

// The spawner's whole life: one init for each request, until the server
// closes its end or dies.
[[noreturn]] void RunSpawner(const Launch& launch, const ProcessLimits& limits, int server) {
  const std::vector<char*> argv = ExecPointers(launch.argv);
  const std::vector<char*> envp = ExecPointers(launch.env);
  const std::string& exe = launch.root->exe;
  const std::string exeName = exe.substr(exe.rfind('/') + 1);
  std::array<int, kChannels> fds{};
  while (Receive(kSocketFd, fds)) {
    InitArgs init{argv.data(), envp.data(), &limits, exe.c_str(), exeName.c_str(),
                  launch.root->rewardFile.c_str(), fds[0], fds[1], fds[2], fds[3], -1, -1, server};
    const Answer answer = StartInit(init);
    for (int fd : fds) close(fd);
    if (send(kSocketFd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) break;
  }
  _exit(0);
}

}  // namespace

bool StartInitSpawner(const Launch& launch, const ProcessLimits& limits, std::string& problem) {
  std::array<int, 2> ends{-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    problem = std::string("cannot start the session spawner: socketpair: ") + std::strerror(errno);
    return false;
  }
  const pid_t server = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    problem = std::string("cannot start the session spawner: fork: ") + std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (pid > 0) {
    close(ends[1]);
    spawner = ends[0];
    spawnerPid = pid;
    return true;
  }
  (void)prctl(PR_SET_NAME, "rcbc-spawner");
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != server) _exit(1);
  // Nothing of the server's but the standard streams stays open here.
  if (dup2(ends[1], kSocketFd) != kSocketFd) _exit(1);
  (void)close_range(kSocketFd + 1, ~0U, 0);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
  // Without one (an old kernel), each init relies on its parent-death
  // signal alone.
  if (pidfd >= 0 && pidfd != kServerFd) _exit(1);
  // It maps ids other than its own and makes namespaces (where the kernel
  // asks CAP_SYS_ADMIN for a user namespace); each init it clones gets a
  // full set of its own inside them.
  if (!KeepCapabilities({CAP_SETUID, CAP_SETGID, CAP_SYS_ADMIN}, problem) || !InstallSpawnerFilter(problem)) {
    WriteError(("rcbc-serve: the session spawner: " + problem + "\n").c_str());
    _exit(1);
  }
  RunSpawner(launch, limits, pidfd);
}

pid_t SpawnerPid() { return spawnerPid; }

pid_t SpawnInit(int in, int out, int err, int events, std::string& problem) {
  Answer answer{};
  if (spawner < 0 || !Send(spawner, {in, out, err, events}) ||
      recv(spawner, &answer, sizeof answer, 0) != sizeof answer) {
    problem = std::string(kCannotConfine) + ": the session spawner has ended";
    return -1;
  }
  if (answer.started) return answer.pid;
  answer.problem.back() = '\0';
  problem = answer.problem.data();
  if (answer.pid > 0) (void)waitpid(answer.pid, nullptr, 0);
  return -1;
}

}  // namespace rcbc::serve::sandbox
