#include "serve/sandbox/session_init.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "serve/sandbox/child_steps.h"
#include "serve/sandbox/front_filters.h"
#include "serve/sandbox/session_filter.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr char kHostName[] = "rcbc";
// Where the new root is put together before it becomes the root: a folder
// every system has, hidden only inside this session's mount namespace.
constexpr char kBuildAt[] = "/tmp";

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

// No descriptor of the front's but the channels and its pidfd stays open.
void CloseOthers(int keep) {
  if (keep > kEventsFd + 1) (void)close_range(kEventsFd + 1, static_cast<unsigned>(keep) - 1, 0);
  (void)close_range(static_cast<unsigned>(keep < 0 ? kEventsFd : keep) + 1, ~0U, 0);
}

// The sources are opened before anything is mounted over them, and with the
// front's ids, which reach them as the front itself does. Symbolic
// links are followed now, so a swapped link (a rotated reward) reaches the
// next session.
int OpenSource(const char* path, const char* step) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) Die(step);
  return fd;
}

// No mount made here may reach the front's namespace, nor the other way.
void MakeMountsPrivate() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make mounts private");
}

// The new root: an empty tmpfs, small, left as the working folder.
void MountEmptyRoot() {
  if (mount("tmpfs", kBuildAt, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            "mode=0755,size=16k,nr_inodes=8") != 0) {
    Die("mount the root's tmpfs");
  }
  if (chdir(kBuildAt) != 0) Die("enter the root's tmpfs");
  if (mkdir("run", 0755) != 0) Die("make /run");
}

// The flags a bind must keep when remounted read-only: in a user namespace
// the kernel refuses to clear what the mount it copies had set (nosuid,
// nodev, noexec and the atime rule are locked).
unsigned long LockedFlags(int fd) {
  struct statvfs fs {};
  if (fstatvfs(fd, &fs) != 0) Die("read a source's mount flags");
  unsigned long flags = 0;
  if ((fs.f_flag & ST_NOSUID) != 0) flags |= MS_NOSUID;
  if ((fs.f_flag & ST_NODEV) != 0) flags |= MS_NODEV;
  if ((fs.f_flag & ST_NOEXEC) != 0) flags |= MS_NOEXEC;
  if ((fs.f_flag & ST_NOATIME) != 0) flags |= MS_NOATIME;
  if ((fs.f_flag & ST_NODIRATIME) != 0) flags |= MS_NODIRATIME;
  if ((fs.f_flag & ST_RELATIME) != 0) flags |= MS_RELATIME;
  if ((fs.f_flag & (ST_NOATIME | ST_RELATIME)) == 0) flags |= MS_STRICTATIME;
  return flags;
}

// FdPath gives "/proc/self/fd/N", a name for the source opened as |fd|
// wherever it was, without allocating.
std::array<char, 32> FdPath(int fd) {
  constexpr char kPrefix[] = "/proc/self/fd/";
  std::array<char, 32> path{};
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

// BindReadOnly puts the file |fd| names at |target| (made here), read-only,
// never set-user-ID or a device.
void BindReadOnly(int fd, const char* target, unsigned long extraFlags, const char* step) {
  if (mknod(target, S_IFREG | 0444, 0) != 0) Die(step);
  if (mount(FdPath(fd).data(), target, nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, target, nullptr,
            MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | extraFlags | LockedFlags(fd),
            nullptr) != 0) {
    Die(step);
  }
  close(fd);
}

// PlaceReward binds the reward file. Anything but a regular file is not
// bound, so that no folder of the host's shows inside: an empty folder
// stands in, which the service reports it cannot read.
void PlaceReward(int fd) {
  struct stat source {};
  if (fstat(fd, &source) != 0) Die("inspect the reward file");
  if (!S_ISREG(source.st_mode)) {
    if (mkdir("run/reward", 0555) != 0) Die("make /run/reward");
    close(fd);
    return;
  }
  BindReadOnly(fd, "run/reward", MS_NOEXEC, "bind the reward file");
}

// The tmpfs becomes the root; the old root, with every host file, is
// detached so no path leads back to it; then the root is made read-only.
// pivot_root(".", ".") stacks the old root on the new one, where umount2
// finds it, with no folder for it needed in the new root; until it is
// detached, "/" still shows the host's files. Detaching waits for an RCU
// grace period: the one step whose time depends on the rest of the machine.
void EnterRoot() {
  if (syscall(SYS_pivot_root, ".", ".") != 0) Die("pivot_root");
  if (umount2(".", MNT_DETACH) != 0) Die("detach the old root");
  if (chdir("/") != 0) Die("enter the new root");
  if (mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0) {
    Die("make the root read-only");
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
  CloseOthers(args.front);
  RaiseOomScore();
  const int exe = OpenSource(args.exe, "open the executable");
  const int reward = OpenSource(args.rewardFile, "open the reward file");
  BecomeNobody(groups == kGroupsKept);
  MakeMountsPrivate();
  MountEmptyRoot();
  BindReadOnly(exe, args.exeName, 0, "bind the executable");
  PlaceReward(reward);
  EnterRoot();
  SetHostName();
  DropCapabilities();
  KeepOutOfReach();
  InstallFilter();
  DieWithFront(args.front);
  ExitWithService(StartService(args));
}

}  // namespace rcbc::serve::sandbox
