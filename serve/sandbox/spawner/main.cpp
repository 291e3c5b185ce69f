// rcbc-spawner: clones the inits of a confining front's sessions
// (init_spawner.h says why it is a process of its own, and why an
// executable of its own). Started by the server alone, with the command line
// of protocol.h, its socket on kSocketFd and no other descriptor but
// the standard streams.

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/random.h>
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

#include "serve/sandbox/filters/front_filters.h"
#include "serve/sandbox/spawner/cgroup_pool.h"
#include "serve/sandbox/spawner/child_steps.h"
#include "serve/sandbox/spawner/front_privileges.h"
#include "serve/sandbox/spawner/id_map.h"
#include "serve/sandbox/spawner/memory.h"
#include "serve/sandbox/spawner/protocol.h"
#include "serve/sandbox/spawner/session_init.h"
#include "serve/sandbox/spawner/session_reward.h"
#include "serve/sandbox/spawner/session_root.h"

namespace rcbc::serve::sandbox {
namespace {

// Receive waits for the next message: a start, with its four channels in
// |fds|, or an init's end. false once the server is gone.
bool Receive(int socket, Message& message, std::array<int, kChannels>& fds) {
  Request request;
  ssize_t n = 0;
  do n = recvmsg(socket, &request.message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n != sizeof request.body) return false;
  message = request.body;
  if (message.kind == kEnded) return true;
  const cmsghdr* header = CMSG_FIRSTHDR(&request.message);
  if (message.kind != kStart || header == nullptr || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int) * kChannels)) {
    return false;
  }
  std::memcpy(fds.data(), CMSG_DATA(header), sizeof(int) * kChannels);
  return true;
}

// CloneInit clones the init, as the server's child, into the cgroup
// |group| names where sessions have their own (clone3, so that it never
// runs outside it, and no process has to be moved), or beside the spawner
// (clone, which a container's filter may leave where it refuses clone3,
// with the key that lets it through the spawner's filter: front_filters.h).
// Either way the child goes on, as after a fork, on its copy of this
// stack: a stack of its own would be written here before each clone (libc's
// clone puts the child's entry there), in a page the last init still
// shares, and so copied.
pid_t CloneInit(InitArgs& args, int group, const SpawnerFilterKey& key) {
  args.ownCgroup = group >= 0;
  if (group < 0) {
    static_assert(kCloneKeyArgument == 4, "the key is clone's fifth argument");
    const long pid = syscall(SYS_clone, kSessionNamespaces | CLONE_NEWCGROUP | CLONE_PARENT | SIGCHLD, nullptr,
                             nullptr, nullptr, key.key);
    if (pid == 0) _exit(RunSessionInit(&args));
    return static_cast<pid_t>(pid);
  }
  clone_args how{};
  how.flags = static_cast<__u64>(kSessionNamespaces | CLONE_PARENT) | CLONE_INTO_CGROUP;
  // With CLONE_PARENT the kernel takes the init's exit signal from the
  // spawner's own (SIGCHLD, as the server forked it), and refuses another.
  how.exit_signal = 0;
  how.cgroup = static_cast<__u64>(group);
  const long pid = syscall(SYS_clone3, &how, sizeof how);
  if (pid == 0) _exit(RunSessionInit(&args));
  return static_cast<pid_t>(pid);
}

// StartInit clones one init into new namespaces, as the server's child, and
// maps its ids. The init lives on after the clone without executing
// anything, so it gets a copy of the spawner's memory (no CLONE_VM): this
// executable's few pages.
Answer StartInit(InitArgs& args, int group, bool mayMapOthers, const SpawnerFilterKey& key) {
  Answer answer{-1, false, {}};
  const auto fail = [&answer](const std::string& problem) {
    (void)std::snprintf(answer.problem.data(), answer.problem.size(), "%s", problem.c_str());
    return answer;
  };
  args.dropGroups = mayMapOthers;
  const pid_t pid = CloneInit(args, group, key);
  if (pid < 0) {
    return fail(std::string(kCannotConfine) + (group < 0 ? ": clone with new namespaces: "
                                                         : ": clone3 with new namespaces into its cgroup: ") +
                std::strerror(errno));
  }
  answer.pid = pid;
  std::string problem;
  if (!MapIds(args.proc, pid, mayMapOthers, problem) || kill(pid, kIdsMappedSignal) != 0) {
    if (problem.empty()) {
      problem = std::string(kCannotConfine) + ": tell the init its ids are mapped: " + std::strerror(errno);
    }
    (void)kill(pid, SIGKILL);
    return fail(problem);
  }
  answer.started = true;
  return answer;
}

std::uint64_t Number(const char* text) { return std::strtoull(text, nullptr, 10); }

// ScrubStack wipes the stack below its caller, where the spawner's filter
// was just built (front_filters.h), since every init starts from a copy of
// it.
[[gnu::noinline]] void ScrubStack() {
  std::array<char, std::size_t{16} * 1024> below;
  explicit_bzero(below.data(), below.size());
}

// Every handler at the default, once: each init is cloned with a copy of
// these, and the service must not inherit the server's ignored SIGPIPE.
// kIdsMappedSignal stays blocked, so that each init has it blocked from its
// clone on and finds it waiting (session_init.h).
void ResetSignals() {
  for (int sig = 1; sig < NSIG; ++sig) (void)signal(sig, SIG_DFL);
  sigset_t mapped;
  sigemptyset(&mapped);
  sigaddset(&mapped, kIdsMappedSignal);
  (void)sigprocmask(SIG_BLOCK, &mapped, nullptr);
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
                                          .forbidProcesses = Number(argv[kForbidProcesses]) != 0,
                                          .cgroups = {}};  // the pool's, below
  const char* exe = argv[kExe];
  const char* slash = std::strrchr(exe, '/');
  const char* exeName = slash != nullptr ? slash + 1 : exe;
  const auto commandArgs = static_cast<int>(Number(argv[kArgc]));
  if (commandArgs < 1 || commandArgs > argc - kFirstArg) return 2;
  std::vector<char*> command(argv + kFirstArg, argv + kFirstArg + commandArgs);
  command.push_back(nullptr);
  char* const* envp = argv + kFirstArg + commandArgs;  // to argv's own terminating null

  std::string problem;
  // The sessions' cgroups are reached through a descriptor opened here,
  // before the spawner leaves the host's mounts for the sessions' root.
  CgroupPool cgroups;
  if (std::strcmp(argv[kCgroups], kNoCgroups) != 0 &&
      !cgroups.Open(argv[kCgroups], Number(argv[kCgroupMemory]), Number(argv[kCgroupProcesses]), problem)) {
    WriteError(("rcbc-spawner: " + problem + "\n").c_str());
    return 1;
  }
  // Asked while /proc/self is still the spawner's own to read.
  const bool mayMapOthers = MayMapOtherIds();
  const bool asServer = ServerTakesItsOwnId();
  HostDescriptors host;
  if (!EnterSessionRoot(exe, exeName, host, problem)) {
    WriteError(("rcbc-spawner: " + problem + "\n").c_str());
    return 1;
  }
  // It maps ids other than its own and makes namespaces (where the kernel
  // asks CAP_SYS_ADMIN for a user namespace); each init it clones gets a
  // full set of its own inside them. In a user namespace of its own it
  // needs none: it maps only its own ids, onto those of the namespaces it
  // makes, which are its. Its filter is every session's too
  // (front_filters.h).
  // Where the server becomes kServerId, the sessions' user namespaces are
  // kServerId's, so that the server needs no capability to end them
  // (front_privileges.h).
  // Then a root spawner is non-dumpable, as every process of the front: each
  // init, a copy of it, still writes its own /proc files, which are then
  // root's, with its file-system uid 0. An unprivileged front's stays
  // dumpable, so that its inits may write theirs as its uid: no session can
  // see it, from a PID namespace of its own.
  const bool kept = host.ownUserNamespace
                        ? KeepCapabilities({}, problem)
                        : (!asServer || OwnSessionsAsServer(problem)) &&
                              KeepCapabilities({CAP_SETUID, CAP_SETGID, CAP_SYS_ADMIN}, problem) &&
                              KeepOutOfReach(problem);
  // Where sessions have no cgroups, the spawner's filter is their whole
  // list but for its own clones, which carry a key (front_filters.h).
  auto* key = static_cast<SpawnerFilterKey*>(SpawnerOnlyMemory(sizeof(SpawnerFilterKey)));
  if (key == nullptr || getrandom(&key->key, sizeof key->key, 0) != sizeof key->key) {
    problem = std::string("cannot draw the key of its filter: ") + std::strerror(errno);
    WriteError(("rcbc-spawner: " + problem + "\n").c_str());
    return 1;
  }
  key->keyed = !cgroups.Active();
  if (!kept || !InstallSpawnerFilter(*key, problem)) {
    WriteError(("rcbc-spawner: " + problem + "\n").c_str());
    return 1;
  }
  ScrubStack();

  SessionReward reward(host.run, host.root, host.proc, argv[kReward], mayMapOthers);
  if (!reward.Open()) {
    problem = std::string("cannot map memory: ") + std::strerror(errno);
    WriteError(("rcbc-spawner: " + problem + "\n").c_str());
    return 1;
  }
  Message message{};
  std::array<int, kChannels> fds{};
  while (Receive(kSocketFd, message, fds)) {
    if (message.kind == kEnded) {
      cgroups.Release(message.pid);
      continue;
    }
    InitArgs init{command.data(), envp, &limits, exe, fds[0], fds[1], fds[2], fds[3],
                  pidfd, host.proc, reward.Refresh(), false, false};
    Answer answer{-1, false, {}};
    int index = -1;
    const int group = cgroups.Active() ? cgroups.Take(index, problem) : -1;
    if (cgroups.Active() && group < 0) {
      (void)std::snprintf(answer.problem.data(), answer.problem.size(), "%s: %s", kCannotConfine,
                          problem.c_str());
    } else {
      answer = StartInit(init, group, mayMapOthers, *key);
    }
    if (group >= 0) {
      close(group);
      cgroups.Hold(index, answer.pid);
    }
    for (int fd : fds) close(fd);
    if (send(kSocketFd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) break;
  }
  return 0;
}
