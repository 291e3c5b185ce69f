// confinement_probe stands in for the service under rcbc-serve and reports
// what a session's process can reach. It shows the menu's first lines, so the
// front's start-up check passes, and ends at once if its input ends; given a
// line holding a TCP port on the host's loopback, it tries each way out and
// writes one line per check: "name: confined" or "name: OPEN (what it got)".
// Given "flood BYTES" instead, it floods what the front reads of it: BYTES
// of standard error in lines, a thousand events of each kind, two verdicts;
// then it writes "flooded" and ends. Given "hold BYTES", it maps and touches
// BYTES of memory, writes "held" (or "refused" if it cannot map them) and
// keeps them until its input ends. Given "events", it sends its events socket
// five-byte datagrams in bulk (sendmmsg, 1,024 at a time) until it is ended.
// Given "echo", it writes each line it reads back, until its input ends.
// Given "reach PID", with PID the front's (a front without namespaces), it
// tries the front and every other process: the front's environment, memory
// and descriptors through /proc, an abstract socket made outside, the
// host's files (/etc/passwd), renicing
// every process of its uid, and last kill(-1, SIGKILL); one line per check,
// then "reached".
// "calls", "pin", "budgets" and "targets" are the attacks of
// RunFilterAttack, below.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <linux/netlink.h>
#include <linux/vm_sockets.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void Report(const char* name, bool confined, const std::string& detail) {
  std::printf("%s: %s%s\n", name, confined ? "confined" : "OPEN ", confined ? "" : detail.c_str());
}

// Every path under |dir|, one per line, depth first.
std::string Tree(const std::string& dir) {
  std::string out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    out += path + " ";
    if (entry->d_type == DT_DIR) out += Tree(path);
  }
  closedir(d);
  return out;
}

// FloodEvents sends "query" on the events socket in batches until the
// front ends the process: more than any game sends, as fast as it can.
[[noreturn]] void FloodEvents() {
  static char word[] = "query";
  iovec part{word, 5};
  static mmsghdr batch[1024];
  for (auto& message : batch) {
    message.msg_hdr.msg_iov = &part;
    message.msg_hdr.msg_iovlen = 1;
  }
  for (;;) (void)sendmmsg(3, batch, 1024, 0);
}

// Echo writes back each line of its input: a game whose every byte the
// player knows, for others' sessions beside an attack.
int Echo() {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    (void)std::fputs(line, stdout);
    (void)std::fflush(stdout);
  }
  return 0;
}

// ReachOthers makes the attacks a session without namespaces could make on
// the front (|front|) and on other players' sessions.
int ReachOthers(pid_t front) {
  const std::string proc = "/proc/" + std::to_string(front);
  char buffer[256];
  const int environment = open((proc + "/environ").c_str(), O_RDONLY);
  Report("front environment", environment < 0 || read(environment, buffer, sizeof buffer) <= 0,
         "read the front's environment");
  const int memory = open((proc + "/mem").c_str(), O_RDWR);
  Report("front memory", memory < 0, "opened the front's memory to write");
  std::string opened;
  for (int fd = 0; fd < 1024; ++fd) {
    if (open((proc + "/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK) >= 0) {
      opened += std::to_string(fd) + " ";
    }
  }
  Report("front descriptors", opened.empty(), "opened " + opened);
  const int unix = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const char name[] = "\0rcbc-probe-outside";
  std::memcpy(address.sun_path, name, sizeof name - 1);
  const bool connected =
      unix >= 0 && connect(unix, reinterpret_cast<const sockaddr*>(&address),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name - 1)) == 0;
  Report("abstract socket", !connected, "connected to a socket made outside");
  Report("host files", open("/etc/passwd", O_RDONLY) < 0, "read /etc/passwd");
  // What these do to others is for the test to see (kill(-1) succeeds
  // whenever another process exists, whether or not it could be signalled).
  (void)setpriority(PRIO_USER, getuid(), 19);
  std::puts("renice: asked");
  (void)std::fflush(stdout);
  (void)kill(-1, SIGKILL);
  std::puts("kill -1: asked");
  std::puts("reached");
  return 0;
}

// The attacks on the host's memory and kernel budgets, and on calls the
// session's filter was not written for; each writes its lines, and those
// that hold what they took write "held" and keep it until input ends, so
// that the test can look at the host meanwhile.

void HoldUntilInputEnds() {
  std::puts("held");
  (void)std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
}

// "calls FIRST LAST": every call number from FIRST to LAST, with every
// argument 0, must have ENOSYS, and the smaller surfaces are refused.
void CallsPastTheTable(long first, long last) {
  std::string passed;
  for (long number = first; number <= last; ++number) {
    if (syscall(number, 0, 0, 0, 0, 0, 0) != -1 || errno != ENOSYS) passed += std::to_string(number) + " ";
  }
  Report(("calls " + std::to_string(first) + "-" + std::to_string(last)).c_str(), passed.empty(),
         "not ENOSYS: " + passed);
  std::string open;
  const auto refused = [](long result) { return result < 0 && (errno == EPERM || errno == ENOSYS); };
#if defined(__x86_64__)
  static char descriptor[16];  // an empty one, which modify_ldt writes
  if (!refused(syscall(SYS_modify_ldt, 1, descriptor, sizeof descriptor))) open += "modify_ldt ";
#endif
  if (!refused(syscall(SYS_personality, 0x0400000))) open += "personality(READ_IMPLIES_EXEC) ";
  if (syscall(SYS_personality, 0xffffffff) < 0) open += "personality(query) refused ";
  if (!refused(syscall(SYS_sync))) open += "sync ";
  if (!refused(syscall(SYS_syncfs, 0))) open += "syncfs ";
  static char info[512];
  if (!refused(syscall(SYS_sysinfo, info))) open += "sysinfo ";
  if (!refused(syscall(SYS_membarrier, 0, 0, 0))) open += "membarrier ";
  Report("small surfaces", open.empty(), open);
}

// "pin MIB": the pages a pipe holds by reference. Huge pages mapped, touched
// and unmapped again, one small page of each spliced into pipes grown as far
// as they go: before the filter refused vmsplice, each pipe slot kept its
// whole huge page. Then what pipes filled by plain writes hold, the bound
// once vmsplice, splice, tee and sendfile are refused and pipes cannot grow.
void PinPages(long mebibytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // A file and a pipe for the other ways a pipe takes pages by reference,
  // then as many pipes as the descriptors left allow.
  const int self = open("/proc/self/exe", O_RDONLY);
  const int file = self >= 0 ? self : open(("/" + std::string(program_invocation_short_name)).c_str(), O_RDONLY);
  int spare[2] = {-1, -1};
  (void)pipe2(spare, O_NONBLOCK);
  int pipes[8][2];
  int count = 0;
  long grown = 0;
  for (; count < 8 && pipe2(pipes[count], O_NONBLOCK) == 0; ++count) {
    const long size = fcntl(pipes[count][1], F_SETPIPE_SZ, 1 << 20);
    if (size > grown) grown = size;
  }
  long pinned = 0;
  int error = 0;
  for (int p = 0; p < count && pinned < (mebibytes << 20); ++p) {
    while (pinned < (mebibytes << 20)) {
      void* raw = mmap(nullptr, 2 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (raw == MAP_FAILED) break;
      char* huge = static_cast<char*>(raw) + (kHuge - reinterpret_cast<std::uintptr_t>(raw) % kHuge) % kHuge;
      (void)madvise(huge, kHuge, MADV_HUGEPAGE);
      std::memset(huge, 1, kHuge);
      iovec page{huge, 4096};
      const long spliced = syscall(SYS_vmsplice, pipes[p][1], &page, 1, SPLICE_F_NONBLOCK);
      error = errno;
      munmap(raw, 2 * kHuge);
      if (spliced <= 0) break;
      pinned += static_cast<long>(kHuge);
    }
    if (error == EPERM || error == ENOSYS) break;
  }
  std::printf("vmsplice: %ld MiB of huge pages held (%s)\n", pinned >> 20,
              pinned > 0 ? "passed" : strerrordesc_np(error));
  std::printf("pipe size: %ld bytes at most\n", grown > 0 ? grown : static_cast<long>(fcntl(pipes[0][1], F_GETPIPE_SZ)));
  std::string others = file < 0 || spare[1] < 0 || count == 0 ? "no file or pipe to try them with " : "";
  if (others.empty()) {
    if (syscall(SYS_splice, file, nullptr, spare[1], nullptr, 4096, SPLICE_F_NONBLOCK) >= 0 || errno != EPERM) {
      others += "splice ";
    }
    if (syscall(SYS_tee, pipes[0][0], spare[1], 4096, SPLICE_F_NONBLOCK) >= 0 || errno != EPERM) others += "tee ";
    if (syscall(SYS_sendfile, spare[1], file, nullptr, 4096) >= 0 || errno != EPERM) others += "sendfile ";
  }
  Report("splice, tee, sendfile", others.empty(), others);
  // Then every descriptor left a pipe full of written pages: each filled,
  // its write end closed, its read end kept.
  (void)close_range(4, ~0U, 0);
  long written = 0;
  static char chunk[4096];
  for (int ends[2]; pipe2(ends, O_NONBLOCK) == 0;) {
    while (write(ends[1], chunk, sizeof chunk) > 0) written += static_cast<long>(sizeof chunk);
    close(ends[1]);
  }
  std::printf("written into pipes: %ld KiB\n", written >> 10);
  (void)std::fflush(stdout);
  HoldUntilInputEnds();
}

// "budgets CAP": the kernel's budgets counted per uid or host-wide, each
// taken until refused (or CAP times): real-time signals queued to itself,
// POSIX timers, inotify instances, an AIO context.
void TakeBudgets(long cap) {
  sigset_t realtime;
  sigemptyset(&realtime);
  sigaddset(&realtime, SIGRTMIN);
  (void)sigprocmask(SIG_BLOCK, &realtime, nullptr);
  long queued = 0;
  for (; queued < cap; ++queued) {
    if (sigqueue(getpid(), SIGRTMIN, sigval{}) != 0) break;
  }
  std::printf("sigqueue: %ld queued%s\n", queued, queued < cap ? " before EAGAIN" : "");
  long timers = 0;
  for (; timers < cap; ++timers) {
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    long id = 0;
    if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &none, &id) != 0) break;
  }
  std::printf("timers: %ld made%s\n", timers, timers < cap ? " before refused" : "");
  long watches = 0;
  for (; watches < cap; ++watches) {
    if (syscall(SYS_inotify_init1, 0) < 0) break;
  }
  std::printf("inotify: %ld instances (%s)\n", watches, watches < cap ? strerrordesc_np(errno) : "cap");
  unsigned long context = 0;
  const long aio = syscall(SYS_io_setup, 1, &context);
  std::printf("io_setup: %s\n", aio == 0 ? "made" : strerrordesc_np(errno));
  (void)std::fflush(stdout);
  HoldUntilInputEnds();
}

// "targets": the calls that name another process, at every other process
// it might name (the whole uid, its parent) and at itself; without a PID
// namespace, the filter lets only the second kind through.
void NameOthers() {
  std::string others;
  const pid_t parent = getppid();
  const auto reached = [](long result) { return result == 0 || errno != EPERM; };
  if (reached(kill(-1, 0))) others += "kill(-1) ";
  if (reached(kill(parent, 0))) others += "kill(parent) ";
  if (reached(syscall(SYS_tkill, parent, 0))) others += "tkill ";
  if (reached(syscall(SYS_tgkill, parent, parent, 0))) others += "tgkill ";
  siginfo_t info{};
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  if (reached(syscall(SYS_rt_sigqueueinfo, parent, 0, &info))) others += "rt_sigqueueinfo ";
  const long pidfd = syscall(SYS_pidfd_open, parent, 0);
  if (reached(pidfd)) others += "pidfd_open ";
  const int proc = open(("/proc/" + std::to_string(parent)).c_str(), O_RDONLY | O_DIRECTORY);
  if (proc >= 0 && reached(syscall(SYS_pidfd_send_signal, proc, 0, nullptr, 0))) others += "pidfd_send_signal ";
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (reached(setpriority(PRIO_USER, getuid(), nice))) others += "setpriority(user) ";
  if (reached(setpriority(PRIO_PROCESS, static_cast<id_t>(parent), nice))) others += "setpriority(parent) ";
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && reached(sched_setaffinity(parent, sizeof cpus, &cpus))) {
    others += "sched_setaffinity ";
  }
  rlimit limit{};
  if (reached(syscall(SYS_prlimit64, parent, RLIMIT_NOFILE, nullptr, &limit))) others += "prlimit64 ";
  Report("other processes named", others.empty(), others);
  std::string own;
  if (kill(0, 0) != 0 || kill(getpid(), 0) != 0 || kill(-getpid(), 0) != 0) own += "kill ";
  if (syscall(SYS_tgkill, getpid(), getpid(), 0) != 0) own += "tgkill ";
  if (setpriority(PRIO_PROCESS, 0, nice) != 0) own += "setpriority ";
  if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) own += "prlimit64 ";
  Report("own process named", own.empty(), "refused: " + own);
}

// RunFilterAttack runs the attack |line| names, if it names one of the above.
bool RunFilterAttack(const char* line) {
  const auto after = [line](const char* word) {
    return std::strncmp(line, word, std::strlen(word)) == 0 ? line + std::strlen(word) : nullptr;
  };
  if (const char* numbers = after("calls ")) {
    char* last = nullptr;
    const long first = std::strtol(numbers, &last, 10);
    CallsPastTheTable(first, std::strtol(last, nullptr, 10));
  } else if (const char* mebibytes = after("pin ")) {
    PinPages(std::strtol(mebibytes, nullptr, 10));
  } else if (const char* cap = after("budgets ")) {
    TakeBudgets(std::strtol(cap, nullptr, 10));
  } else if (std::strcmp(line, "targets\n") == 0) {
    NameOthers();
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  (void)std::fputs("====================\n1. Help\n", stdout);
  (void)std::fflush(stdout);
  char line[64] = {};
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;
  if (std::strncmp(line, "flood ", 6) == 0) {
    const long bytes = std::strtol(line + 6, nullptr, 10);
    std::string chunk(99, 'x');
    chunk += '\n';
    for (long sent = 0; sent < bytes; sent += static_cast<long>(chunk.size())) {
      if (write(2, chunk.data(), chunk.size()) < 0) break;
    }
    for (const char* event : {"query", "mac"}) {
      for (int i = 0; i < 1000; ++i) (void)send(3, event, std::strlen(event), 0);
    }
    (void)send(3, "verdict failed", 14, 0);
    (void)send(3, "verdict forged", 14, 0);
    std::puts("flooded");
    return 0;
  }
  if (std::strcmp(line, "events\n") == 0) FloodEvents();
  if (std::strcmp(line, "echo\n") == 0) return Echo();
  if (std::strncmp(line, "reach ", 6) == 0) return ReachOthers(static_cast<pid_t>(std::strtol(line + 6, nullptr, 10)));
  if (std::strncmp(line, "hold ", 5) == 0) {
    const auto bytes = static_cast<std::size_t>(std::strtol(line + 5, nullptr, 10));
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      std::puts("refused");
      return 0;
    }
    std::memset(block, 1, bytes);
    std::puts("held");
    (void)std::fflush(stdout);
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    return 0;
  }
  if (RunFilterAttack(line)) return 0;
  const long port = std::strtol(line, nullptr, 10);
  // Descriptors, before any check opens one: the four channels (0-3) and
  // nothing of the front's, its listeners and its spawner's socket above all.
  std::string held;
  for (int fd = 4; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) held += std::to_string(fd) + " ";
  }

  // The network: the host's loopback, where the front listens.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(static_cast<std::uint16_t>(port));
  host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      sock >= 0 && connect(sock, reinterpret_cast<const sockaddr*>(&host), sizeof host) == 0;
  Report("network", !connected, "connected to the host's port");

  // Writing: a new file in each folder there is, and the reward file.
  std::string written;
  for (const char* path : {"/probe", "/run/probe", "/tmp/probe", "/run/reward"}) {
    const int fd = open(path, O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) written += std::string(path) + " ";
  }
  Report("write", written.empty(), written);

  // Other processes: kill(-1) reaches every process this one may signal,
  // but for itself and its namespace's init.
  const bool others = kill(-1, 0) == 0;
  // And the session's init, which runs as the same user: it cannot be traced.
  const bool traced = ptrace(PTRACE_ATTACH, 1, nullptr, nullptr) == 0;
  if (traced) (void)ptrace(PTRACE_DETACH, 1, nullptr, nullptr);
  Report("processes", !others && !traced,
         others ? "other processes can be signalled" : "the init can be traced");

  // The host's files: the whole tree it can see, and a few well-known ones.
  const std::string tree = Tree("/");
  Report("files", tree == "/run /run/reward /rcbc-challenge " || tree == "/rcbc-challenge /run /run/reward ",
         tree);
  Report("host files", access("/etc/passwd", F_OK) != 0 && access("/proc/1", F_OK) != 0,
         "sees /etc/passwd or /proc");

  // The loopback interface of its network namespace: left down.
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  const int any = socket(AF_INET, SOCK_DGRAM, 0);
  const bool up = any >= 0 && ioctl(any, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags & IFF_UP) != 0;
  Report("loopback", !up, "lo is up");

  // A user namespace of its own, where it would hold every capability: by
  // unshare, clone (which would start a child) or clone3, or by joining one.
  std::string nested;
  if (unshare(CLONE_NEWUSER) == 0) nested += "unshare ";
  const long child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
  if (child == 0) _exit(0);
  if (child > 0) {
    (void)waitpid(static_cast<pid_t>(child), nullptr, 0);
    nested += "clone ";
  }
  if (syscall(SYS_clone3, nullptr, 0) != -1 || errno != ENOSYS) nested += "clone3 ";
  if (syscall(SYS_setns, 0, CLONE_NEWUSER) != -1 || errno != EPERM) nested += "setns ";
  Report("user namespace", nested.empty(), nested);

  // Capabilities, in every set.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  bool none = syscall(SYS_capget, &header, caps) == 0;
  for (const auto& c : caps) none = none && c.effective == 0 && c.permitted == 0 && c.inheritable == 0;
  for (int cap = 0; cap < 64; ++cap) {
    none = none && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) <= 0;
  }
  Report("capabilities", none, "holds capabilities");
  std::string bounding;
  for (int cap = 0; cap < 64; ++cap) {
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) bounding += std::to_string(cap) + " ";
  }
  Report("bounding set", bounding.empty(), bounding);

  // Its place: PID 2 of its own PID namespace, below the session's init,
  // and no way to start a process of its own.
  Report("pid", getpid() == 2 && getppid() == 1,
         "pid " + std::to_string(getpid()) + ", parent " + std::to_string(getppid()));
  const pid_t forked = fork();
  if (forked == 0) _exit(0);
  if (forked > 0) (void)waitpid(forked, nullptr, 0);
  Report("new processes", forked < 0, "fork succeeded");

  Report("user", getuid() == 65534 && getgid() == 65534, "uid " + std::to_string(getuid()));
  utsname names{};
  Report("host name", uname(&names) == 0 && std::strcmp(names.nodename, "rcbc") == 0,
         names.nodename);
  std::string environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment += std::string(*entry) + " ";
  Report("environment", environment == "REWARD_TEXT_FILE=/run/reward RCBC_EVENTS_FD=3 ",
         environment);
  Report("descriptors", held.empty(), "holds " + held);

  // Memory that no address-space limit or resident size counts.
  std::string shared;
  if (shmget(IPC_PRIVATE, 1 << 20, IPC_CREAT | 0600) >= 0) shared += "shmget ";
  if (msgget(IPC_PRIVATE, IPC_CREAT | 0600) >= 0) shared += "msgget ";
  if (semget(IPC_PRIVATE, 1, IPC_CREAT | 0600) >= 0) shared += "semget ";
  if (syscall(SYS_mq_open, "probe", O_CREAT | O_RDWR, 0600, nullptr) >= 0) shared += "mq_open ";
  if (syscall(SYS_memfd_create, "probe", 0) >= 0) shared += "memfd_create ";
  static char page[4096];
  if (mlock(page, sizeof page) == 0) shared += "mlock ";
  Report("unbounded memory", shared.empty(), shared);

  // New sockets of any family: other sessions' abstract sockets, netlink's
  // list of every socket in the namespace, vsock past every namespace.
  std::string sockets;
  if (socket(AF_UNIX, SOCK_STREAM, 0) >= 0) sockets += "unix ";
  if (socket(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG) >= 0) sockets += "netlink ";
  if (socket(AF_VSOCK, SOCK_STREAM, 0) >= 0) sockets += "vsock ";
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0) sockets += "socketpair ";
  Report("sockets", sockets.empty(), sockets);

  // The kernel's less travelled interfaces: each refused outright.
  std::string kernel;
  const auto refused = [](long result) { return result < 0 && (errno == EPERM || errno == ENOSYS); };
  static char params[120];
  if (!refused(syscall(SYS_io_uring_setup, 1, params))) kernel += "io_uring_setup ";
  if (!refused(syscall(SYS_userfaultfd, 0))) kernel += "userfaultfd ";
  static char attr[128];
  if (!refused(syscall(SYS_perf_event_open, attr, 0, -1, -1, 0))) kernel += "perf_event_open ";
  if (!refused(syscall(SYS_bpf, 0, nullptr, 0))) kernel += "bpf ";
  if (!refused(syscall(SYS_add_key, "user", "probe", "x", 1, -2))) kernel += "add_key ";
  if (!refused(syscall(SYS_keyctl, 0, -2, 0))) kernel += "keyctl ";
  if (!refused(syscall(SYS_process_vm_readv, 1, nullptr, 0, nullptr, 0, 0))) kernel += "process_vm_readv ";
  if (!refused(syscall(SYS_mount, "none", "/", "tmpfs", 0, nullptr))) kernel += "mount ";
  if (!refused(syscall(SYS_unshare, CLONE_NEWNET))) kernel += "unshare ";
  Report("kernel interfaces", kernel.empty(), kernel);

  // Stop signals: ignored, so that only the front's SIGKILL ends a session.
  std::string caught;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) {
      caught += std::string(sigabbrev_np(sig)) + " ";
    }
  }
  Report("stop signals", caught.empty(), "not ignored: " + caught);
  return 0;
}
