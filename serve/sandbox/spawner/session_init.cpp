#include "serve/sandbox/spawner/session_init.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "serve/sandbox/filters/front_filters.h"
#include "serve/sandbox/filters/session_filter.h"
#include "serve/sandbox/spawner/child_steps.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr char kHostName[] = "rcbc";

// The service's stack while it borrows the init's memory (see StartService).
alignas(64) std::array<char, std::size_t{64} * 1024> serviceStack;

// Signals: the init blocks them all, so that only SIGKILL (from the front, or
// the kernel's when the front dies) ends it early. Every handler is already
// at the default for the service, which unblocks them: the spawner set them
// so once, and the clone copied them (the front ignores SIGPIPE; a service
// must not).
void BlockSignals() {
  sigset_t all;
  sigfillset(&all);
  (void)sigprocmask(SIG_SETMASK, &all, nullptr);
}

// The channels go to 0-3. Every other descriptor the init holds, the
// front's pidfd and the host's /proc among them, is above 3
// (protocol.h), so the moves cannot overwrite one.
void MoveChannels(const InitArgs& args) {
  if (dup2(args.in, 0) < 0 || dup2(args.out, 1) < 0 || dup2(args.err, 2) < 0 ||
      dup2(args.events, kEventsFd) < 0) {
    _exit(127);  // Not even standard error to say it on.
  }
}

// Nothing can be set up in the user namespace before it has its id maps,
// which only the front can write (see MapIds); it says so with
// kIdsMappedSignal. A spawner that fails first ends the init itself.
void AwaitIdMaps() {
  sigset_t mapped;
  sigemptyset(&mapped);
  sigaddset(&mapped, kIdsMappedSignal);
  const timespec bound{kIdsMappedWait, 0};
  int taken = 0;
  do taken = sigtimedwait(&mapped, nullptr, &bound);
  while (taken < 0 && errno == EINTR);
  if (taken != kIdsMappedSignal) Die("wait for the id maps");  // The spawner died.
}

// The session's cgroup namespace is rooted where the init now is: the
// session's own cgroup. The clone made it already where there is none.
void EnterOwnCgroupNamespace(bool ownCgroup) {
  if (ownCgroup && unshare(CLONE_NEWCGROUP) != 0) Die("make the cgroup namespace");
}

// The spawner makes /run/reward current before each session; where it could
// not, the session ends as if this step had failed here.
void CheckReward(const RewardFailure& reward) {
  if (reward.step == nullptr) return;
  errno = reward.error;
  Die(reward.step);
}

// No descriptor of the front's but the channels, its pidfd and the host's
// /proc (closed as soon as used) stays open. |keep| is sorted.
void CloseOthers(std::array<int, 2> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = kEventsFd + 1;
  for (const int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    if (fd > static_cast<int>(from)) (void)close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  (void)close_range(from, ~0U, 0);
}

// Set once the init, and so the service, is uid and gid 65534 (BecomeNobody,
// with no supplementary groups where the map allows dropping them; with the
// unprivileged map the kernel already refuses setgroups, and the front's own
// groups are beyond reach in here): the capabilities the namespace gave stay
// across that change, as no id that changes is the namespace's root.
void SetHostName() {
  if (sethostname(kHostName, sizeof kHostName - 1) != 0) Die("set the host name");
}

// DropCapabilities empties every set: the bounding set first (dropping needs
// CAP_SETPCAP), then the ambient, permitted, effective and inheritable ones.
// no_new_privs keeps an execve from granting any back, and lets the
// session's filter in without CAP_SYS_ADMIN.
void DropCapabilities() {
  DropBoundingSet();
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) Die("clear ambient capabilities");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> none{};
  if (syscall(SYS_capset, &header, none.data()) != 0) Die("clear capabilities");
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Die("set no_new_privs");
}

// The service runs as the same user as the init, which would let it trace
// the init (or, with a /proc, read its memory): a process that is not
// dumpable can be reached that way only with CAP_SYS_PTRACE. The service
// gets its own flag back at execve.
void KeepOutOfReach() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) Die("make the init non-dumpable");
}

// Where the spawner's filter is on, it already refuses most of the
// session's denylist for this process and all it starts (session_filter.h),
// and all of it where the spawner's clones carry a key (front_filters.h).
void InstallFilter(bool ownCgroup) {
  if (kFrontFiltersBuiltIn && !ownCgroup) return;
  if (!(kFrontFiltersBuiltIn ? InstallSessionRemainderFilter() : InstallSessionFilter())) {
    Die("install the session's filter");
  }
}

// The session dies with the front, SIGKILL included: the kernel sends the
// init SIGKILL when the thread that cloned it ends (the front's only thread,
// its event loop), and the init's end ends the namespace.
// Set after the ids change, which clears it. The front may already have
// ended before this (getppid cannot tell: the parent is outside the PID
// namespace), so its pidfd is asked: readable once it has exited.
void DieWithFront(int front) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) Die("set the parent-death signal");
  if (front < 0) return;
  pollfd ended{front, POLLIN, 0};
  if (poll(&ended, 1, 0) != 0) _exit(127);
  close(front);
}

// The service runs in the init's memory until its execve, as the front's
// children do, so the init is suspended meanwhile (CLONE_VFORK).
int RunService(void* raw) {
  const InitArgs& args = *static_cast<const InitArgs*>(raw);
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  ExecService(args.argv, args.envp, *args.limits, args.exe);
}

pid_t StartService(const InitArgs& args) {
  const pid_t pid = clone(RunService, serviceStack.data() + serviceStack.size(),
                          CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<InitArgs*>(&args));
  if (pid < 0) Die("start the service");
  return pid;
}

// Reaps every process of the session until the service itself ends, then
// ends the same way: status 128 + N for signal N, which the front reads back
// as the signal (SessionSettings::signalsAsExitCodes).
[[noreturn]] void ExitWithService(pid_t service) {
  (void)close_range(0, ~0U, 0);  // The front sees the channels close with the service.
  int status = 0;
  for (;;) {
    const pid_t reaped = waitpid(-1, &status, __WALL);
    if (reaped == service) break;
    if (reaped < 0 && errno != EINTR) _exit(127);
  }
  _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
}

}  // namespace

int RunSessionInit(void* raw) {
  const InitArgs& args = *static_cast<const InitArgs*>(raw);
  BlockSignals();
  (void)setsid();  // No terminal; the front ends the session's group as one.
  (void)prctl(PR_SET_NAME, "rcbc-init", 0, 0, 0);
  MoveChannels(args);
  AwaitIdMaps();
  EnterOwnCgroupNamespace(args.ownCgroup);
  CloseOthers({args.front, args.proc});
  CheckReward(args.reward);
  RaiseOomScore(args.proc);
  close(args.proc);
  BecomeNobody(args.dropGroups);
  SetHostName();
  DropCapabilities();
  KeepOutOfReach();
  InstallFilter(args.ownCgroup);
  DieWithFront(args.front);
  ExitWithService(StartService(args));
}

}  // namespace rcbc::serve::sandbox
