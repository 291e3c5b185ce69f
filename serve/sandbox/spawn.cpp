#include "serve/sandbox/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unordered_map>

#include "serve/sandbox/filters/session_filter.h"
#include "serve/sandbox/init_spawner.h"
#include "serve/sandbox/session_landlock.h"
#include "serve/sandbox/spawner/child_steps.h"

namespace rcbc::serve::sandbox {
namespace {

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

constexpr std::uint32_t kNobodyId = 65534;

struct ChildArgs {
  char* const* argv;
  char* const* envp;
  const ProcessLimits* limits;
  int in;
  int out;
  int err;
  int events;
  pid_t front;
  std::uint32_t id;  // the uid and gid it takes where the front is root
  int landlock;
};

// The ids of a root front's sessions without namespaces: the first free
// one for each, back to the pool when its process has been reaped (its only
// one, as RLIMIT_NPROC 0 lets it start no other).
SessionIds sessionIds;
std::vector<bool> idTaken;
std::unordered_map<pid_t, std::uint32_t> idOf;

std::optional<std::uint32_t> TakeId() {
  if (sessionIds.count == 0) return kNobodyId;
  for (std::uint32_t i = 0; i < sessionIds.count; ++i) {
    if (!idTaken[i]) {
      idTaken[i] = true;
      return sessionIds.first + i;
    }
  }
  return std::nullopt;
}

void GiveBackId(std::uint32_t id) {
  if (sessionIds.count != 0 && id >= sessionIds.first && id - sessionIds.first < sessionIds.count) {
    idTaken[id - sessionIds.first] = false;
  }
}

// The front's OOM score. Each session's process inherits it, raised to 1000
// for the clone and lowered again after it: a child of the front's memory
// cannot write its own, as that memory is not dumpable (front_privileges.h)
// and its /proc files are then root's. Opened at the first spawn, the
// start-up check's (ProbeService), before the front's filter.
struct OomScore {
  int fd = -1;
  std::string own;
};
OomScore oomScore;

bool OpenOomScore() {
  if (oomScore.fd >= 0) return true;
  oomScore.fd = open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC);
  std::array<char, 16> text{};
  const ssize_t n = oomScore.fd < 0 ? -1 : pread(oomScore.fd, text.data(), text.size(), 0);
  if (n <= 0) return false;
  oomScore.own.assign(text.data(), static_cast<std::size_t>(n));
  return true;
}

bool WriteOomScore(const std::string& score) {
  return pwrite(oomScore.fd, score.data(), score.size(), 0) == static_cast<ssize_t>(score.size());
}

// RunChild sets up the child and executes the command. It runs in the
// front's memory (see SpawnService), so it makes system calls only and writes
// nothing but its own stack. Without namespaces a session still gets what
// needs none: the last place before the OOM killer (inherited from the
// front, which raises its own for the clone), a uid and gid of its own
// where the front is root (which also empties its capabilities), death with
// the front, a Landlock domain of its own where the kernel has Landlock,
// and the session's filter.
int RunChild(void* raw) {
  const ChildArgs& args = *static_cast<const ChildArgs*>(raw);
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) (void)signal(sig, SIG_DFL);
  (void)setsid();
  // Move the four channels into place; dup2 clears close-on-exec on the copy.
  if (dup2(args.in, 0) < 0 || dup2(args.out, 1) < 0 || dup2(args.err, 2) < 0 ||
      dup2(args.events, kEventsFd) < 0) {
    _exit(127);
  }
  if (geteuid() == 0) {
    sandbox::DropBoundingSet();
    sandbox::BecomeUser(args.id, true);
  }
  sandbox::DieWithParent(args.front);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) sandbox::Die("set no_new_privs");
  if (args.landlock >= 0 && !sandbox::EnterLandlock(args.landlock)) sandbox::Die("enter its Landlock domain");
  (void)close_range(kEventsFd + 1, ~0U, 0);
  if (!sandbox::InstallSessionFilterWithoutNamespaces()) sandbox::Die("install the session's filter");
  sandbox::ExecService(args.argv, args.envp, *args.limits, args.argv[0]);
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::string SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

void CloseAll(ServiceProcess& process) {
  CloseIfOpen(process.input);
  CloseIfOpen(process.output);
  CloseIfOpen(process.errors);
  CloseIfOpen(process.events);
}

std::optional<ServiceProcess> SpawnService(const Launch& launch, const ProcessLimits& limits,
                                           std::string& problem) {
  // Each pair: [0] read end, [1] write end; the child's ends are made
  // without O_NONBLOCK, the front's ends get it below.
  std::array<int, 2> in{-1, -1};
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  std::array<int, 2> events{-1, -1};
  const auto closeAll = [&] {
    for (auto* pair : {&in, &out, &err, &events}) {
      CloseIfOpen((*pair)[0]);
      CloseIfOpen((*pair)[1]);
    }
  };
  const auto fail = [&](const char* what) {
    problem = std::string(what) + ": " + std::strerror(errno);
    closeAll();
    return std::nullopt;
  };
  if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 ||
      pipe2(err.data(), O_CLOEXEC) != 0) {
    return fail("pipe2");
  }
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, events.data()) != 0) {
    return fail("socketpair");
  }
  if (!SetNonBlocking(in[1]) || !SetNonBlocking(out[0]) || !SetNonBlocking(err[0]) ||
      !SetNonBlocking(events[0])) {
    return fail("fcntl");
  }
  if (launch.root) {
    const pid_t pid = sandbox::SpawnInit(in[0], out[1], err[1], events[1], problem);
    if (pid < 0) {
      closeAll();
      return std::nullopt;
    }
    for (int fd : {in[0], out[1], err[1], events[1]}) close(fd);
    return ServiceProcess{pid, in[1], out[0], err[0], events[0]};
  }
  const std::vector<char*> argv = ExecPointers(launch.argv);
  const std::vector<char*> envp = ExecPointers(launch.env);
  const std::optional<std::uint32_t> id = TakeId();
  if (!id) {
    errno = EAGAIN;
    return fail("every uid of --session-uids is in use");
  }
  if (!OpenOomScore() || !WriteOomScore("1000")) {
    GiveBackId(*id);
    return fail("raise the OOM score for a session");
  }
  ChildArgs args{argv.data(), envp.data(), &limits, in[0],   out[1],
                 err[1],      events[1],   getpid(), *id,    launch.landlock};
  // The child borrows the front's memory until it executes the command, as
  // posix_spawn does (which cannot set resource limits): no page tables to
  // copy, no copy-on-write faults, nothing to tear down at execve. The front
  // is suspended meanwhile, so one stack serves every child.
  alignas(64) static std::array<char, std::size_t{64} * 1024> childStack;
  const pid_t pid = clone(RunChild, childStack.data() + childStack.size(),
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int cloneError = errno;
  // The front's own again: lowering a score needs no privilege down to the
  // floor a privileged writer set, which is where the front's stands.
  (void)WriteOomScore(oomScore.own);
  errno = cloneError;
  if (pid < 0) {
    GiveBackId(*id);
    return fail("clone");
  }
  idOf[pid] = *id;
  for (int fd : {in[0], out[1], err[1], events[1]}) close(fd);
  return ServiceProcess{pid, in[1], out[0], err[0], events[0]};
}

void UseSessionIds(SessionIds ids) {
  sessionIds = ids;
  idTaken.assign(ids.count, false);
}

void ForgetSession(pid_t pid) {
  if (const auto found = idOf.find(pid); found != idOf.end()) {
    GiveBackId(found->second);
    idOf.erase(found);
  }
  sandbox::InitReaped(pid);
}

}  // namespace rcbc::serve::sandbox
