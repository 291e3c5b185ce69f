#include "serve/sandbox/session_init.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "challenge/reward_text.h"
#include "serve/sandbox/child_steps.h"
#include "serve/sandbox/front_filters.h"
#include "serve/sandbox/session_filter.h"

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

// The channels go to 0-3. The front opened its pidfd, and the pipe that says
// the ids are mapped, after the channels, so the moves cannot overwrite them.
void MoveChannels(const InitArgs& args) {
  if (dup2(args.in, 0) < 0 || dup2(args.out, 1) < 0 || dup2(args.err, 2) < 0 ||
      dup2(args.events, kEventsFd) < 0) {
    _exit(127);  // Not even standard error to say it on.
  }
}

// Nothing can be set up in the user namespace before it has its id maps,
// which only the front can write (see MapIds). Returns the front's byte.
char AwaitIdMaps(int fd) {
  char byte = 0;
  ssize_t n = 0;
  do n = read(fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) _exit(127);  // The front gave up on this session (and ends it) or died.
  close(fd);
  return byte;
}

// The session's cgroup namespace is rooted where the init now is: the
// session's own cgroup, or the spawner's where there is none.
void EnterOwnCgroupNamespace() {
  if (unshare(CLONE_NEWCGROUP) != 0) Die("make the cgroup namespace");
}

// No descriptor of the front's but the channels, its pidfd and the host's
// root and /proc (closed as soon as used) stays open. |keep| is sorted.
void CloseOthers(std::array<int, 3> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = kEventsFd + 1;
  for (const int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    if (fd > static_cast<int>(from)) (void)close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  (void)close_range(from, ~0U, 0);
}

// The reward file is opened where the front's path names it now, with the
// front's ids, which reach it as the front itself does, and through the
// host's root: the init's own root is the sessions' (session_root.h).
// Symbolic links are followed now, so a swapped link (a rotated reward)
// reaches the next session.
int OpenReward(int hostRoot, const char* path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT;
  const auto fd = static_cast<int>(syscall(SYS_openat2, hostRoot, path, &how, sizeof how));
  if (fd < 0) Die("open the reward file");
  close(hostRoot);
  return fd;
}

// SelfFdPath gives "self/fd/N" under /proc, a name for the file opened as
// |fd| wherever it was, without allocating.
std::array<char, 24> SelfFdPath(int fd) {
  constexpr char kPrefix[] = "self/fd/";
  std::array<char, 24> path{};
  std::memcpy(path.data(), kPrefix, sizeof kPrefix - 1);
  std::size_t end = sizeof kPrefix - 1;
  for (unsigned rest = static_cast<unsigned>(fd); rest >= 10; rest /= 10) ++end;  // last digit
  for (unsigned rest = static_cast<unsigned>(fd); ; rest /= 10) {
    path[end] = static_cast<char>('0' + rest % 10);
    if (rest < 10) break;
    --end;
  }
  return path;
}

// CopyReward writes what the service may read of the reward file, opened
// as |reward|, to /run/reward. It is opened again for reading as the
// session, now 65534, would open it: a file the session may not read
// becomes one it may not open either (mode 0), which the service reports
// as it would the file itself. As much is copied as the service ever reads
// (one byte past its longest text and the line end it strips), so that it
// tells an oversized file as it would the file itself.
void CopyReward(int proc, int reward) {
  const int from = openat(proc, SelfFdPath(reward).data(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (from < 0 && errno != EACCES) Die("open the reward file for reading");
  const int to = open("/run/reward", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, from < 0 ? 0 : 0444);
  if (to < 0) Die("make /run/reward");
  std::array<char, kMaxRewardText + 3> text{};
  std::size_t filled = 0;
  while (from >= 0 && filled < text.size()) {
    const ssize_t n = read(from, text.data() + filled, text.size() - filled);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("read the reward file");
    filled += static_cast<std::size_t>(n);
  }
  for (std::size_t written = 0; written < filled;) {
    const ssize_t n = write(to, text.data() + written, filled - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("copy the reward file");
    written += static_cast<std::size_t>(n);
  }
  if (from >= 0) close(from);
  close(to);
}

// PlaceReward gives the session its /run: a tmpfs of its own, read-only,
// holding the reward as the session may read it. Anything but a regular
// file is not copied: an empty folder stands in, which the service reports
// it cannot read.
void PlaceReward(int proc, int reward) {
  struct stat source {};
  if (fstat(reward, &source) != 0) Die("inspect the reward file");
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=16k,nr_inodes=4") != 0) {
    Die("mount /run");
  }
  if (!S_ISREG(source.st_mode)) {
    if (mkdir("/run/reward", 0555) != 0) Die("make /run/reward");
  } else {
    CopyReward(proc, reward);
  }
  close(reward);
  close(proc);
  if (mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0) {
    Die("make /run read-only");
  }
}

void SetHostName() {
  if (sethostname(kHostName, sizeof kHostName - 1) != 0) Die("set the host name");
}

// The network namespace has only its loopback interface, and it is left
// down: the service needs no network, so nothing inside can open a socket
// that reaches anything, not even another socket of its own over lo.

// The init, and so the service, becomes uid and gid 65534 (no supplementary
// groups where the map allows dropping them) before anything is made: the
// kernel refuses to create a file (a mount point) for an owner the user
// namespace does not map, as the front's root is not. The capabilities the
// namespace gave stay, as no id that changes is the namespace's root. With
// the unprivileged map the kernel already refuses setgroups, and the
// front's own groups are beyond reach in here.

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
// session's denylist for this process and all it starts (session_filter.h).
void InstallFilter() {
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
  // Its copy of the pipe's write end would keep the pipe open: the read
  // must end when the spawner does, before it could map the ids.
  close(args.idsMappedWriter);
  const char groups = AwaitIdMaps(args.idsMapped);
  EnterOwnCgroupNamespace();
  CloseOthers({args.front, args.hostRoot, args.proc});
  RaiseOomScore(args.proc);
  const int reward = OpenReward(args.hostRoot, args.rewardFile);
  BecomeNobody(groups == kGroupsKept);
  PlaceReward(args.proc, reward);
  SetHostName();
  DropCapabilities();
  KeepOutOfReach();
  InstallFilter();
  DieWithFront(args.front);
  ExitWithService(StartService(args));
}

}  // namespace rcbc::serve::sandbox
