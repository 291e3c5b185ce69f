// rcbc-spawner: clones the inits of a confining front's sessions
// (init_spawner.h says why it is a process of its own, and why an
// executable of its own). Started by the server alone, with the command line
// of spawner_protocol.h, its socket on kSocketFd and no other descriptor but
// the standard streams.

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serve/sandbox/child_steps.h"
#include "serve/sandbox/front_filters.h"
#include "serve/sandbox/front_privileges.h"
#include "serve/sandbox/session_init.h"
#include "serve/sandbox/spawner_protocol.h"

namespace rcbc::serve::sandbox {
namespace {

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
// anything, so it gets a copy of the spawner's memory (no CLONE_VM): this
// executable's few pages.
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

std::uint64_t Number(const char* text) { return std::strtoull(text, nullptr, 10); }

// Every handler at the default, once: each init is cloned with a copy of
// these, and the service must not inherit the server's ignored SIGPIPE.
void ResetSignals() {
  for (int sig = 1; sig < NSIG; ++sig) (void)signal(sig, SIG_DFL);
}

}  // namespace
}  // namespace rcbc::serve::sandbox

int main(int argc, char** argv) {
  using namespace rcbc::serve::sandbox;
  if (argc <= kFirstArg) {
    WriteError("rcbc-spawner: started by rcbc-serve only\n");
    return 2;
  }
  const auto server = static_cast<pid_t>(Number(argv[kServerPid]));
  // The server started it with its parent-death signal set, which execve
  // keeps; it may have died before then.
  if (getppid() != server) return 1;
  (void)prctl(PR_SET_NAME, kSpawnerName);
  ResetSignals();
  // Without a pidfd (an old kernel), each init relies on its parent-death
  // signal alone.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
  if (pidfd >= 0 && pidfd != kServerFd) return 1;

  const rcbc::serve::ProcessLimits limits{.cpuSeconds = Number(argv[kCpuSeconds]),
                                          .addressSpaceBytes = Number(argv[kAddressSpace]),
                                          .openFiles = Number(argv[kOpenFiles]),
                                          .forbidProcesses = Number(argv[kForbidProcesses]) != 0};
  const char* exe = argv[kExe];
  const char* slash = std::strrchr(exe, '/');
  const char* exeName = slash != nullptr ? slash + 1 : exe;
  const auto commandArgs = static_cast<int>(Number(argv[kArgc]));
  if (commandArgs < 1 || commandArgs > argc - kFirstArg) return 2;
  std::vector<char*> command(argv + kFirstArg, argv + kFirstArg + commandArgs);
  command.push_back(nullptr);
  char* const* envp = argv + kFirstArg + commandArgs;  // to argv's own terminating null

  // It maps ids other than its own and makes namespaces (where the kernel
  // asks CAP_SYS_ADMIN for a user namespace); each init it clones gets a
  // full set of its own inside them. Its filter is every session's too
  // (front_filters.h).
  std::string problem;
  if (!KeepCapabilities({CAP_SETUID, CAP_SETGID, CAP_SYS_ADMIN}, problem) || !InstallSpawnerFilter(problem)) {
    WriteError(("rcbc-spawner: " + problem + "\n").c_str());
    return 1;
  }

  std::array<int, kChannels> fds{};
  while (Receive(kSocketFd, fds)) {
    InitArgs init{command.data(), envp, &limits, exe, exeName, argv[kReward],
                  fds[0], fds[1], fds[2], fds[3], -1, -1, pidfd};
    const Answer answer = StartInit(init);
    for (int fd : fds) close(fd);
    if (send(kSocketFd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) break;
  }
  return 0;
}
