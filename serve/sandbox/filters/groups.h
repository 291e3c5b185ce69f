#ifndef RCBC_SERVE_SANDBOX_FILTERS_GROUPS_H_
#define RCBC_SERVE_SANDBOX_FILTERS_GROUPS_H_

// The vocabulary every system-call filter of the front is written in, and
// the named groups of calls its policies decide about (policies.h).
//
// A Group is a set of calls, or of uses of a call, with one name and one
// reason: what its calls touch and why that matters to a confined process.
// A Row is one member: a call by its number for the architecture being
// built and, where only some uses belong, a test of one argument. A
// Decision gives a whole group one Action. A Policy is a short list of
// decisions, what the calls no row picks get, and what another
// architecture's calls and every number above kNewestCall (arch.h)
// get. The first row that picks a call decides; a call's rows sit together.
//
// Rows name the calls by their numbers for the architecture being built: a
// call one architecture lacks sits in a guarded block, never behind a
// silent #ifdef, so that a misspelt or missing name fails the build. Tests
// read an argument's low 32 bits (the arguments tested are ints, and that is
// all the kernel reads of them), or all 64 (kEqualsWide).

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "serve/admission/pow_difficulty.h"
#include "serve/sandbox/filters/arch.h"

namespace rcbc::serve::sandbox {

// ioprio_set's "who" for every process of a user. Written here: the
// <linux/ioprio.h> of some Debian 12 updates does not compile as C++.
inline constexpr std::uint32_t kIoprioWhoUser = 3;

// What a call gets.
enum class Action : std::uint8_t {
  kAllow,       // it runs
  kRefuse,      // EPERM
  kNoSuchCall,  // ENOSYS, as a kernel without the call answers; libc falls back
  kKill,        // the process ends with SIGSYS
  kByRow,       // each row of the group says what the uses it picks get
};

struct Row {
  enum Test : std::uint8_t {
    kAny,         // every use of the call
    kEquals,      // the argument equals |value|
    kNoBitsOf,    // the argument has none of |value|'s bits
    kAnyBitOf,    // the argument has one of |value|'s bits or more
    kEqualsWide,  // all 64 bits of the argument equal |high| and |value|
  };
  // Where a test's value comes from: the row itself, or, in a filter the
  // session's process installs for itself (session_filter.h), its own
  // process id or its negation (its process group, which it leads alone).
  enum Operand : std::uint8_t { kLiteral, kOwnPid, kOwnGroup };
  long number;
  Test test = kAny;
  unsigned index = 0;  // the argument tested
  std::uint32_t value = 0;
  Action action = Action::kByRow;  // under a kByRow decision: what the row gives
  Operand operand = kLiteral;
  std::uint32_t high = 0;  // kEqualsWide: the high 32 bits
};

struct Group {
  const char* name;
  const char* why;
  std::span<const Row> rows;
};

struct Decision {
  const Group* group;
  Action action;
};

struct Policy {
  std::span<const Decision> decisions;
  Action otherwise;  // a call no row picks
  Action foreign;    // another architecture's calls, and numbers above kNewestCall
  std::span<const long> except = {};  // calls left to another filter: no row of these is written
};

// Join gives |first|'s decisions, then |second|'s.
template <std::size_t N, std::size_t M>
constexpr std::array<Decision, N + M> Join(const Decision (&first)[N], const Decision (&second)[M]) {
  std::array<Decision, N + M> joined{};
  std::copy(std::begin(first), std::end(first), joined.begin());
  std::copy(std::begin(second), std::end(second), joined.begin() + N);
  return joined;
}

// ReturnOf gives the seccomp return of |action|, which may not be kByRow.
constexpr std::uint32_t ReturnOf(Action action) {
  switch (action) {
    case Action::kAllow:
      return SECCOMP_RET_ALLOW;
    case Action::kRefuse:
      return SECCOMP_RET_ERRNO | EPERM;
    case Action::kNoSuchCall:
      return SECCOMP_RET_ERRNO | ENOSYS;
    case Action::kKill:
      return SECCOMP_RET_KILL_PROCESS;
    case Action::kByRow:
      break;
  }
  throw "a row under a by-row decision says nothing";
}

// ForEachRow calls |visit| with every row |policy| writes, in order, and
// what the uses it picks get.
template <class Visit>
constexpr void ForEachRow(const Policy& policy, Visit&& visit) {
  for (const Decision& decision : policy.decisions) {
    for (const Row& row : decision.group->rows) {
      if (std::find(policy.except.begin(), policy.except.end(), row.number) != policy.except.end()) continue;
      const Action action = decision.action == Action::kByRow ? row.action : decision.action;
      if (action == Action::kByRow) throw "a row under a by-row decision says nothing";
      visit(row, action);
    }
  }
}

// Row makers, so that a table reads as calls and conditions.
constexpr Row Call(long number) { return {number}; }
constexpr Row When(long number, Row::Test test, unsigned index, std::uint32_t value) {
  return {number, test, index, value};
}
constexpr Row Gives(Row row, Action action) {
  row.action = action;
  return row;
}
// The uses of a call that name the caller (|operand|) in argument |index|.
constexpr Row Naming(long number, unsigned index, Row::Operand operand) {
  return {number, Row::kEquals, index, 0, Action::kAllow, operand};
}

namespace groups {

// --- What no confined process needs: a session's denylist draws on these.

inline constexpr Row kKernelIpcRows[] = {
    Call(__NR_shmget), Call(__NR_shmat), Call(__NR_shmdt), Call(__NR_shmctl), Call(__NR_msgget),
    Call(__NR_msgsnd), Call(__NR_msgrcv), Call(__NR_msgctl), Call(__NR_semget), Call(__NR_semop),
    Call(__NR_semtimedop), Call(__NR_semctl), Call(__NR_mq_open), Call(__NR_mq_unlink),
    Call(__NR_mq_timedsend), Call(__NR_mq_timedreceive), Call(__NR_mq_notify),
    Call(__NR_mq_getsetattr),
};
inline constexpr Group kKernelIpc{"kernel-ipc",
    "SysV shared memory, message queues and semaphores, POSIX message queues: kernel objects and pages in "
    "no process's address space, unreclaimable, kept after the process ends",
    kKernelIpcRows};

inline constexpr Row kAnonymousFilesRows[] = {Call(__NR_memfd_create), Call(__NR_memfd_secret)};
inline constexpr Group kAnonymousFiles{"anonymous-files",
    "memory files (memfd, secret memory, unswappable): memory that need not be mapped to be held",
    kAnonymousFilesRows};

inline constexpr Row kPageReferencesRows[] = {
    Call(__NR_vmsplice), Call(__NR_splice), Call(__NR_tee), Call(__NR_sendfile),
};
inline constexpr Group kPageReferences{"page-references",
    "pipes and sockets holding pages by reference: the caller's (huge pages whole) after it unmaps them, "
    "the page cache's past what a write copies, another pipe's",
    kPageReferencesRows};

inline constexpr Row kAsyncIoRows[] = {
    Call(__NR_io_setup), Call(__NR_io_destroy), Call(__NR_io_submit), Call(__NR_io_cancel),
    Call(__NR_io_getevents), Call(__NR_io_pgetevents),
};
inline constexpr Group kAsyncIo{"async-io",
    "AIO: contexts taken from the host-wide fs.aio-max-nr, ring pages and user pages pinned until the I/O "
    "completes",
    kAsyncIoRows};

inline constexpr Row kIoUringRows[] = {
    Call(__NR_io_uring_setup), Call(__NR_io_uring_enter), Call(__NR_io_uring_register),
};
inline constexpr Group kIoUring{"io-uring",
    "io_uring: a second system-call path that no filter sees",
    kIoUringRows};

// A confined process's channels are inherited; a new socket of any family
// would reach other sessions' abstract sockets, netlink's view of every
// socket in the namespace, or vsock, which no network namespace bounds.
inline constexpr Row kNewSocketsRows[] = {Call(__NR_socket), Call(__NR_socketpair)};
inline constexpr Group kNewSockets{"new-sockets",
    "a new socket or socket pair, of any family",
    kNewSocketsRows};

inline constexpr Row kOtherProcessesRows[] = {
    Call(__NR_ptrace), Call(__NR_process_vm_readv), Call(__NR_process_vm_writev),
    Call(__NR_process_madvise), Call(__NR_kcmp), Call(__NR_pidfd_getfd), Call(__NR_process_mrelease),
};
inline constexpr Group kOtherProcesses{"other-processes",
    "another process's memory and descriptors: tracing, reading, writing, advising, comparing, taking, "
    "reaping",
    kOtherProcessesRows};

inline constexpr Row kKernelInterfacesRows[] = {
    Call(__NR_userfaultfd), Call(__NR_perf_event_open), Call(__NR_bpf),
};
inline constexpr Group kKernelInterfaces{"kernel-interfaces",
    "the kernel's less travelled interfaces, and a large share of its flaws: page-fault handling that "
    "stalls the kernel at will, performance counters and the kernel's events, BPF programs and maps",
    kKernelInterfacesRows};

inline constexpr Row kKeyringsRows[] = {Call(__NR_add_key), Call(__NR_request_key), Call(__NR_keyctl)};
inline constexpr Group kKeyrings{"keyrings",
    "the kernel's keyrings: state kept per user, shared by every session",
    kKeyringsRows};

inline constexpr Row kFileWatchesRows[] = {
    Call(__NR_fanotify_init), Call(__NR_inotify_init1), Call(__NR_inotify_add_watch),
    Call(__NR_inotify_rm_watch),
#if defined(__x86_64__)
    Call(__NR_inotify_init),
#elif defined(__aarch64__)
// arm64 has inotify_init1 only.
#else
#error "the front's filters know x86-64 and aarch64 only"
#endif
};
inline constexpr Group kFileWatches{"file-watches",
    "watching the file system: fanotify, and inotify's instances and watches, charged to the uid that "
    "owns the namespace",
    kFileWatchesRows};

inline constexpr Row kFileHandlesRows[] = {
    Call(__NR_name_to_handle_at), Call(__NR_open_by_handle_at), Call(__NR_lookup_dcookie),
};
inline constexpr Group kFileHandles{"file-handles",
    "files by handle or path by cookie, which can lead past a mount's root",
    kFileHandlesRows};

inline constexpr Row kMemoryPlacementRows[] = {
    Call(__NR_mbind), Call(__NR_set_mempolicy), Call(__NR_migrate_pages), Call(__NR_move_pages),
};
inline constexpr Group kMemoryPlacement{"memory-placement",
    "memory policy, and moving pages, another process's among them",
    kMemoryPlacementRows};

inline constexpr Row kHostWideRows[] = {
    Call(__NR_membarrier), Call(__NR_sync), Call(__NR_syncfs), Call(__NR_sysinfo),
};
inline constexpr Group kHostWide{"host-wide",
    "work or figures of the whole host: barriers run on every CPU, writeback of every file system or a "
    "whole one at will, the host's load, memory and process count",
    kHostWideRows};

// A confined process's shape is made once, by the spawner's clone and,
// where it has a cgroup, by its init.
inline constexpr Row kNewNamespacesRows[] = {
    Call(__NR_unshare), When(__NR_clone, Row::kAnyBitOf, 0, kNamespaceFlags),
};
inline constexpr Group kNewNamespaces{"new-namespaces",
    "new namespaces, or leaving shared state: unshare, and clone with a namespace flag",
    kNewNamespacesRows};

inline constexpr Row kOtherNamespacesRows[] = {Call(__NR_setns)};
inline constexpr Group kOtherNamespaces{"other-namespaces", "joining another namespace", kOtherNamespacesRows};

inline constexpr Row kMountsRows[] = {
    Call(__NR_mount), Call(__NR_umount2),
    Call(__NR_pivot_root), Call(__NR_chroot), Call(__NR_open_tree), Call(__NR_move_mount),
    Call(__NR_fsopen), Call(__NR_fsconfig), Call(__NR_fsmount), Call(__NR_fspick),
    Call(__NR_mount_setattr),
};
inline constexpr Group kMounts{"mounts", "mounts and the root, old and new interfaces", kMountsRows};

inline constexpr Row kPrivilegedRows[] = {
    Call(__NR_init_module), Call(__NR_finit_module), Call(__NR_delete_module), Call(__NR_kexec_load),
    Call(__NR_kexec_file_load), Call(__NR_reboot), Call(__NR_swapon), Call(__NR_swapoff),
    Call(__NR_acct), Call(__NR_quotactl), Call(__NR_syslog), Call(__NR_settimeofday),
    Call(__NR_clock_settime), Call(__NR_clock_adjtime), Call(__NR_vhangup),
#if defined(__x86_64__)
    Call(__NR_iopl), Call(__NR_ioperm),
#elif defined(__aarch64__)
// arm64 has no I/O port calls.
#else
#error "the front's filters know x86-64 and aarch64 only"
#endif
};
inline constexpr Group kPrivileged{"privileged",
    "the machine, each needing a capability no confined process holds: modules, another kernel, power, "
    "swap, accounting, quotas, the kernel's log, the clock, terminals, I/O ports",
    kPrivilegedRows};

#if defined(__x86_64__)
// arm64 never had these.
inline constexpr Row kObsoleteRows[] = {
    Call(__NR_uselib), Call(__NR__sysctl), Call(__NR_ustat), Call(__NR_sysfs), Call(__NR_modify_ldt),
};
inline constexpr Group kObsolete{"obsolete",
    "x86-64's obsolete calls: loading a library the old way, kernel settings by number, file systems' "
    "statistics and types, and segment descriptors (modify_ldt: a 32-bit code path)",
    kObsoleteRows};
#endif

// The persona may be read, or set to Linux's own, as sanitizers' runtimes do.
inline constexpr std::uint32_t kQueryPersona = 0xffffffff;
inline constexpr Row kPersonaChangesRows[] = {
    Gives(When(__NR_personality, Row::kEquals, 0, kQueryPersona), Action::kAllow),
    Gives(When(__NR_personality, Row::kEquals, 0, 0), Action::kAllow),
    Gives(Call(__NR_personality), Action::kRefuse),
};
inline constexpr Group kPersonaChanges{"persona-changes",
    "changing the persona: executable data, no address randomisation, a page at address 0",
    kPersonaChangesRows};

inline constexpr Row kPipeGrowthRows[] = {When(__NR_fcntl, Row::kEquals, 1, F_SETPIPE_SZ)};
inline constexpr Group kPipeGrowth{"pipe-growth", "growing a pipe: each keeps its 16 pages", kPipeGrowthRows};

// clone3's flags sit in memory a filter cannot read: answered as missing,
// libc falls back to clone, whose flags the filters read.
inline constexpr Row kUnreadableFlagsRows[] = {Call(__NR_clone3)};
inline constexpr Group kUnreadableFlags{"unreadable-flags",
    "clone3, whose flags no filter can read",
    kUnreadableFlagsRows};

// Calls that name another process, where a session has no PID namespace of
// its own (--no-namespaces): each may name the session's own process only,
// which is alone in its process group and never forks (RLIMIT_NPROC 0); the
// filter embeds its pid when it installs itself. A call whose target the
// filter cannot read (a pidfd) is refused whole.
inline constexpr Row kZero = Gives(When(0, Row::kEquals, 0, 0), Action::kAllow);
constexpr Row Of(long number, Row row) {
  row.number = number;
  return row;
}
constexpr Row At(unsigned index, Row row) {
  row.index = index;
  return row;
}
inline constexpr Row kSignalsAndPrioritiesOfOthersRows[] = {
    Of(__NR_kill, kZero), Naming(__NR_kill, 0, Row::kOwnPid), Naming(__NR_kill, 0, Row::kOwnGroup),
    Gives(Call(__NR_kill), Action::kRefuse),
    Naming(__NR_tkill, 0, Row::kOwnPid), Gives(Call(__NR_tkill), Action::kRefuse),
    Naming(__NR_tgkill, 0, Row::kOwnPid), Gives(Call(__NR_tgkill), Action::kRefuse),
    Naming(__NR_rt_sigqueueinfo, 0, Row::kOwnPid), Gives(Call(__NR_rt_sigqueueinfo), Action::kRefuse),
    Naming(__NR_rt_tgsigqueueinfo, 0, Row::kOwnPid),
    Gives(Call(__NR_rt_tgsigqueueinfo), Action::kRefuse),
    Naming(__NR_pidfd_open, 0, Row::kOwnPid), Gives(Call(__NR_pidfd_open), Action::kRefuse),
    Gives(Call(__NR_pidfd_send_signal), Action::kRefuse),
    Gives(When(__NR_setpriority, Row::kEquals, 0, PRIO_USER), Action::kRefuse),
    Of(__NR_setpriority, At(1, kZero)), Naming(__NR_setpriority, 1, Row::kOwnPid),
    Gives(Call(__NR_setpriority), Action::kRefuse),
    Gives(When(__NR_ioprio_set, Row::kEquals, 0, kIoprioWhoUser), Action::kRefuse),
    Of(__NR_ioprio_set, At(1, kZero)), Naming(__NR_ioprio_set, 1, Row::kOwnPid),
    Gives(Call(__NR_ioprio_set), Action::kRefuse),
    Of(__NR_sched_setaffinity, kZero), Naming(__NR_sched_setaffinity, 0, Row::kOwnPid),
    Gives(Call(__NR_sched_setaffinity), Action::kRefuse),
    Of(__NR_sched_setparam, kZero), Naming(__NR_sched_setparam, 0, Row::kOwnPid),
    Gives(Call(__NR_sched_setparam), Action::kRefuse),
    Of(__NR_sched_setscheduler, kZero), Naming(__NR_sched_setscheduler, 0, Row::kOwnPid),
    Gives(Call(__NR_sched_setscheduler), Action::kRefuse),
    Of(__NR_sched_setattr, kZero), Naming(__NR_sched_setattr, 0, Row::kOwnPid),
    Gives(Call(__NR_sched_setattr), Action::kRefuse),
    Of(__NR_prlimit64, kZero), Naming(__NR_prlimit64, 0, Row::kOwnPid),
    Gives(Call(__NR_prlimit64), Action::kRefuse),
};
inline constexpr Group kSignalsAndPrioritiesOfOthers{"signals-and-priorities-of-others",
    "signals, priorities, scheduling and limits of any process but the caller's own: it may name itself "
    "(pid 0, its pid, minus its pid for kill's group), never -1 or a user's processes",
    kSignalsAndPrioritiesOfOthersRows};

// --- What the front's own processes need: their allowlists draw on these.

inline constexpr Row kAllocatorRows[] = {
    Call(__NR_brk),
    When(__NR_mmap, Row::kNoBitsOf, 2, PROT_EXEC), When(__NR_mprotect, Row::kNoBitsOf, 2, PROT_EXEC),
    Call(__NR_munmap), Call(__NR_mremap), Call(__NR_madvise),
};
inline constexpr Group kAllocator{"allocator",
    "the heap and large allocations, never executable",
    kAllocatorRows};

inline constexpr Row kLocksAndTimeRows[] = {
    Call(__NR_futex), Call(__NR_clock_gettime), Call(__NR_restart_syscall),
};
inline constexpr Group kLocksAndTime{"locks-and-time",
    "locks (the log's writer waiting for lines), the time where the vDSO is not used, a call the kernel "
    "restarts after a signal",
    kLocksAndTimeRows};

inline constexpr Row kAbortRows[] = {
    Call(__NR_rt_sigprocmask), Call(__NR_rt_sigaction), Call(__NR_getpid), Call(__NR_gettid),
    When(__NR_tgkill, Row::kEquals, 2, SIGABRT),
};
inline constexpr Group kAbort{"abort",
    "abort: SIGABRT unblocked and given its default action again, then sent to the caller itself, no "
    "other signal",
    kAbortRows};

// The log's writer and the proof-of-work checker may still be starting when
// the filter goes on.
inline constexpr Row kThreadLifeRows[] = {
    Call(__NR_rseq), Call(__NR_set_robust_list), Call(__NR_exit), Call(__NR_exit_group),
};
inline constexpr Group kThreadLife{"thread-life",
    "a thread's start (restartable sequences, robust futexes) and end, the process's end",
    kThreadLifeRows};

// The flags the supervisor opens the log file with, and the only ones it may.
inline constexpr int kLogFileFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY;

inline constexpr Row kSupervisingRows[] = {
    Call(__NR_read), Call(__NR_write), Call(__NR_ppoll), Call(__NR_rt_sigqueueinfo), Call(__NR_getuid),
    Call(__NR_wait4),
#if defined(__x86_64__)
    Call(__NR_poll),
#elif defined(__aarch64__)
// arm64 has no poll: libc's poll is ppoll, above.
#else
#error "the front's filters know x86-64 and aarch64 only"
#endif
};
inline constexpr Group kSupervising{"supervising",
    "the supervisor's work: signals from its signalfd passed on to the server with their sender (libc's "
    "sigqueue names its own uid), the server's requests, a last word to standard error, reaping the "
    "server and orphans as a container's PID 1",
    kSupervisingRows};

inline constexpr Row kServersFilesRows[] = {
    When(__NR_openat, Row::kEquals, 2, kLogFileFlags), When(__NR_openat, Row::kEquals, 2, kDifficultyFileFlags),
    Call(__NR_sendmsg), Call(__NR_close),
};
inline constexpr Group kServersFiles{"servers-files",
    "the files the supervisor opens for the server and hands on: the log again after a rotation, to "
    "append, never to read; the proof-of-work difficulty file, to read, never to write",
    kServersFilesRows};

inline constexpr Row kEventLoopRows[] = {
    Call(__NR_epoll_pwait), Call(__NR_epoll_ctl), Call(__NR_read), Call(__NR_write), Call(__NR_fstat),
    When(__NR_newfstatat, Row::kEquals, 3, AT_EMPTY_PATH), Call(__NR_ftruncate), Call(__NR_close),
    Call(__NR_fcntl), Call(__NR_ppoll),
#if defined(__x86_64__)
    Call(__NR_epoll_wait), Call(__NR_poll),
#elif defined(__aarch64__)
// arm64 has neither epoll_wait nor poll: libc's are epoll_pwait and ppoll, above.
#else
#error "the front's filters know x86-64 and aarch64 only"
#endif
};
inline constexpr Group kEventLoop{"event-loop",
    "the server's loop on descriptors opened before: waiting, watching, reading and writing players' "
    "bytes, services' output, signalfds, the spawner's answers and the log, non-blocking descriptors, "
    "whether a connection has been closed, ending connections",
    kEventLoopRows};

inline constexpr Row kConnectionsRows[] = {
    Call(__NR_accept4), Call(__NR_recvfrom), Call(__NR_sendto), Call(__NR_shutdown),
    Call(__NR_setsockopt), Call(__NR_getsockopt), Call(__NR_getsockname), Call(__NR_getpeername),
    When(__NR_ioctl, Row::kEquals, 1, FIONREAD), When(__NR_ioctl, Row::kEquals, 1, SIOCATMARK),
};
inline constexpr Group kConnections{"connections",
    "players and scrapers on the listeners opened before: accepting, PROXY headers, answers, requests and "
    "events, refusals, prompts and metrics, closing a write side, a linger, relayed sockets' options, a "
    "pending error, both addresses, bytes waiting and an urgent byte",
    kConnectionsRows};

inline constexpr Row kSessionChannelsRows[] = {
    Call(__NR_splice), Call(__NR_pipe2), When(__NR_socketpair, Row::kEquals, 0, AF_UNIX),
};
inline constexpr Group kSessionChannels{"session-channels",
    "a session's channels: its standard streams, the relay's pipes and splice between a player and a "
    "service, its events channel (a Unix socket pair), handed to the spawner",
    kSessionChannelsRows};

inline constexpr Row kSessionsEndsRows[] = {
    Call(__NR_sendmsg), Call(__NR_recvmsg), Call(__NR_kill), Call(__NR_wait4), Call(__NR_waitid),
};
inline constexpr Group kSessionsEnds{"sessions-ends",
    "sessions started by the spawner as the server's children: handing them their channels, the spawner's "
    "answers and the log file from the supervisor, ending their processes (and, with CAP_KILL, a root "
    "front's), which has ended, reaping an init with its CPU",
    kSessionsEndsRows};

inline constexpr Row kServersOwnFiguresRows[] = {
    Call(__NR_getrandom), When(__NR_setpriority, Row::kEquals, 0, PRIO_PROCESS), Call(__NR_pread64),
    Call(__NR_lseek), Call(__NR_getdents64), When(__NR_prlimit64, Row::kEquals, 2, 0),
};
inline constexpr Group kServersOwnFigures{"servers-own-figures",
    "proof-of-work challenges and its thread lowering its own priority (raising any needs a capability); "
    "the front's /proc/self/stat and descriptors, read from files opened at start, the log's end, the "
    "descriptor limit, read only",
    kServersOwnFiguresRows};

// The rows above need these values, the same on every architecture the
// groups know.
static_assert(PROT_EXEC == 4 && SIGABRT == 6 && AF_UNIX == 1 && PRIO_PROCESS == 0 && PRIO_USER == 2 &&
                  F_SETPIPE_SZ == 1031 && AT_EMPTY_PATH == 0x1000,
              "the groups' constants differ on this architecture");

}  // namespace groups
}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_FILTERS_GROUPS_H_
