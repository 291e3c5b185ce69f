#ifndef RCBC_SERVE_SANDBOX_SESSION_DENYLIST_H_
#define RCBC_SERVE_SANDBOX_SESSION_DENYLIST_H_

// The system calls a session's processes may never make, whatever the
// service does, one row per call with the reason. The session's filter
// (session_filter.h) refuses each with EPERM.
//
// A denylist, not an allowlist: this layer must hold for any service the
// front runs (a sanitizer build, another libc, a future version) without
// knowing what it calls, and the service's own allowlist, installed by the
// service, stays the tight layer on top. What is refused here is what no game
// needs and what reaches past the session: memory that no limit of the
// session counts, state shared with other sessions or the host, the kernel's
// less travelled interfaces, and anything that changes namespaces, mounts or
// the machine. Calls that need a capability the session never holds are
// refused as well, so that a flaw in a capability check is not the only
// barrier.
//
// Every call numbered above kNewestCall (filter_arch.h) has ENOSYS.
//
// Rows name the calls by their numbers for the architecture being built: a
// call that architecture lacks sits in a guarded block, never behind a silent
// #ifdef, so that a misspelt or missing name fails the build.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>

#include "serve/sandbox/filter_arch.h"

namespace rcbc::serve::sandbox {

struct DeniedCall {
  long number;
  const char* why;
};

inline constexpr DeniedCall kDeniedCalls[] = {
    // Memory that no address-space limit, resident size or process end bounds.
    {__NR_shmget, "SysV shared memory: pages in no process's address space, kept after it ends"},
    {__NR_shmat, "SysV shared memory"},
    {__NR_shmdt, "SysV shared memory"},
    {__NR_shmctl, "SysV shared memory"},
    {__NR_msgget, "SysV message queues: unreclaimable kernel memory"},
    {__NR_msgsnd, "SysV message queues"},
    {__NR_msgrcv, "SysV message queues"},
    {__NR_msgctl, "SysV message queues"},
    {__NR_semget, "SysV semaphores: kernel objects that outlive the process"},
    {__NR_semop, "SysV semaphores"},
    {__NR_semtimedop, "SysV semaphores"},
    {__NR_semctl, "SysV semaphores"},
    {__NR_mq_open, "POSIX message queues: kernel memory, kept after the process ends"},
    {__NR_mq_unlink, "POSIX message queues"},
    {__NR_mq_timedsend, "POSIX message queues"},
    {__NR_mq_timedreceive, "POSIX message queues"},
    {__NR_mq_notify, "POSIX message queues"},
    {__NR_mq_getsetattr, "POSIX message queues"},
    {__NR_memfd_create, "anonymous files: memory that need not be mapped to be held"},
    {__NR_memfd_secret, "anonymous secret memory, as above and unswappable"},
    {__NR_vmsplice, "pipes holding the pages of the caller's memory, huge pages whole, after it unmaps them"},
    {__NR_splice, "pipes holding page-cache pages by reference, past what a write copies"},
    {__NR_tee, "pipes holding another pipe's pages by reference"},
    {__NR_sendfile, "page-cache pages into a pipe or socket by reference"},
    {__NR_io_setup, "AIO: contexts taken from the host-wide fs.aio-max-nr, pinned ring pages"},
    {__NR_io_destroy, "AIO"},
    {__NR_io_submit, "AIO: user pages pinned until the I/O completes"},
    {__NR_io_cancel, "AIO"},
    {__NR_io_getevents, "AIO"},
    {__NR_io_pgetevents, "AIO"},

    // Other sessions, the front and the host, reached through new channels:
    // a session's channels are inherited, and a new socket of any family
    // would reach other sessions' abstract sockets, netlink's view of every
    // socket in the namespace, or vsock, which no network namespace bounds.
    {__NR_socket, "a new socket of any family"},
    {__NR_socketpair, "a new socket pair"},

    // Other processes' memory and descriptors.
    {__NR_ptrace, "tracing another process"},
    {__NR_process_vm_readv, "another process's memory"},
    {__NR_process_vm_writev, "another process's memory"},
    {__NR_process_madvise, "advice on another process's memory"},
    {__NR_kcmp, "comparing another process's descriptors and memory"},
    {__NR_pidfd_getfd, "taking another process's descriptor"},
    {__NR_process_mrelease, "reaping another process's memory"},

    // Kernel interfaces no game needs, and a large share of the kernel's flaws.
    {__NR_io_uring_setup, "io_uring: a second system-call path that no filter sees"},
    {__NR_io_uring_enter, "io_uring"},
    {__NR_io_uring_register, "io_uring"},
    {__NR_userfaultfd, "handling page faults: stalls the kernel at will"},
    {__NR_perf_event_open, "performance counters and the kernel's events"},
    {__NR_bpf, "BPF programs and maps"},
    {__NR_add_key, "the kernel's keyrings: state kept per user, shared by every session"},
    {__NR_request_key, "the kernel's keyrings"},
    {__NR_keyctl, "the kernel's keyrings"},
    {__NR_fanotify_init, "watching the file system"},
    {__NR_inotify_init1, "inotify: instances and watches charged to the uid that owns the namespace"},
    {__NR_inotify_add_watch, "inotify"},
    {__NR_inotify_rm_watch, "inotify"},
    {__NR_name_to_handle_at, "files by handle, which can lead past a mount's root"},
    {__NR_open_by_handle_at, "files by handle"},
    {__NR_lookup_dcookie, "paths by cookie"},
    {__NR_mbind, "memory policy"},
    {__NR_set_mempolicy, "memory policy"},
    {__NR_migrate_pages, "moving another process's pages"},
    {__NR_move_pages, "moving pages"},
    {__NR_membarrier, "barriers run on every CPU of the host"},
    {__NR_sync, "writeback of every file system of the host, at will"},
    {__NR_syncfs, "writeback of a whole file system"},
    {__NR_sysinfo, "the host's load, memory and process count"},

    // Namespaces and mounts: the session's shape is made once, by the
    // spawner's clone and, where it has a cgroup, by its init.
    // (clone with a namespace flag, and clone3, are tested apart.)
    {__NR_unshare, "new namespaces, or leaving shared state"},
    {__NR_setns, "joining another namespace"},
    {__NR_mount, "mounts"},
    {__NR_umount2, "mounts"},
    {__NR_pivot_root, "the root"},
    {__NR_chroot, "the root"},
    {__NR_open_tree, "mounts"},
    {__NR_move_mount, "mounts"},
    {__NR_fsopen, "mounts"},
    {__NR_fsconfig, "mounts"},
    {__NR_fsmount, "mounts"},
    {__NR_fspick, "mounts"},
    {__NR_mount_setattr, "mounts"},

    // The machine: each needs a capability no session holds.
    {__NR_init_module, "kernel modules"},
    {__NR_finit_module, "kernel modules"},
    {__NR_delete_module, "kernel modules"},
    {__NR_kexec_load, "another kernel"},
    {__NR_kexec_file_load, "another kernel"},
    {__NR_reboot, "the machine's power"},
    {__NR_swapon, "swap"},
    {__NR_swapoff, "swap"},
    {__NR_acct, "process accounting"},
    {__NR_quotactl, "disk quotas"},
    {__NR_syslog, "the kernel's log"},
    {__NR_settimeofday, "the machine's clock"},
    {__NR_clock_settime, "the machine's clock"},
    {__NR_clock_adjtime, "the machine's clock"},
    {__NR_vhangup, "terminals"},
#if defined(__x86_64__)
    {__NR_iopl, "I/O ports"},
    {__NR_ioperm, "I/O ports"},
    {__NR_uselib, "loading a library the old way"},
    {__NR__sysctl, "kernel settings"},
    {__NR_ustat, "file systems' statistics"},
    {__NR_sysfs, "file systems' types"},
    {__NR_modify_ldt, "segment descriptors of the process's own: a 32-bit code path no game needs"},
    {__NR_inotify_init, "inotify"},
#elif defined(__aarch64__)
    // arm64 never had the x86-64 calls above.
#else
#error "the session's filter knows x86-64 and aarch64 only"
#endif
};

// ArgumentRule is one test of a call's argument and what the call gets
// when it holds; a GuardedCall's rules are tried in order, the first that
// holds deciding, and |otherwise| decides when none does. The arguments
// tested are ints: their low 32 bits, which is all the kernel reads.
struct ArgumentRule {
  enum Test : std::uint8_t {
    kEquals,    // the argument equals the value
    kAnyBitOf,  // the argument has one of the value's bits or more
  };
  // Where the value comes from: the rule itself, or, for a filter the
  // session's process installs for itself (session_filter.h), its own
  // process id or its negation (its process group, which it leads alone).
  enum Value : std::uint8_t { kLiteral, kOwnPid, kOwnGroup };
  unsigned index;
  Test test;
  std::uint32_t value;
  bool allow;  // false: EPERM
  Value source = kLiteral;
};

struct GuardedCall {
  long number;
  ArgumentRule rules[3];
  std::size_t count;
  bool otherwise;  // false: EPERM
  const char* why;
};

// Calls allowed in one use only, for every session.
inline constexpr std::uint32_t kQueryPersona = 0xffffffff;
// ioprio_set's "who" for every process of a user. Written here: the
// <linux/ioprio.h> of some Debian 12 updates does not compile as C++.
inline constexpr std::uint32_t kIoprioWhoUser = 3;
static_assert(F_SETPIPE_SZ == 1031 && PRIO_USER == 2,
              "the rules' constants differ on this architecture");
inline constexpr GuardedCall kGuardedCalls[] = {
    {__NR_personality,
     {{0, ArgumentRule::kEquals, kQueryPersona, true}, {0, ArgumentRule::kEquals, 0, true}},
     2, false,
     "the persona, read or set to Linux's own (sanitizers' runtimes do); no other: "
     "executable data, no address randomisation, a page at address 0"},
    {__NR_fcntl, {{1, ArgumentRule::kEquals, F_SETPIPE_SZ, false}}, 1, true,
     "growing a pipe: each keeps its 16 pages"},
};

// Calls that name another process, where a session has no PID namespace of
// its own (--no-namespaces): each may name the session's own process only,
// which is alone in its process group and never forks (RLIMIT_NPROC 0); the
// filter embeds its pid when it installs itself. A call whose target the
// filter cannot read (a pidfd) is refused whole.
inline constexpr ArgumentRule kSelf{0, ArgumentRule::kEquals, 0, true, ArgumentRule::kOwnPid};
inline constexpr ArgumentRule kZero{0, ArgumentRule::kEquals, 0, true};
constexpr ArgumentRule At(unsigned index, ArgumentRule rule) {
  rule.index = index;
  return rule;
}
inline constexpr GuardedCall kTargetedCalls[] = {
    {__NR_kill, {kZero, kSelf, {0, ArgumentRule::kEquals, 0, true, ArgumentRule::kOwnGroup}}, 3, false,
     "signals: itself or its own group (pid 0, its pid, minus its pid), never -1"},
    {__NR_tkill, {kSelf}, 1, false, "signals to a thread: its own"},
    {__NR_tgkill, {kSelf}, 1, false, "signals to a thread: of its own process"},
    {__NR_rt_sigqueueinfo, {kSelf}, 1, false, "queued signals: to itself"},
    {__NR_rt_tgsigqueueinfo, {kSelf}, 1, false, "queued signals: to itself"},
    {__NR_pidfd_open, {kSelf}, 1, false, "a pidfd: of itself"},
    {__NR_pidfd_send_signal, {}, 0, false, "signals through a pidfd, or a /proc directory, of anyone"},
    {__NR_setpriority,
     {{0, ArgumentRule::kEquals, PRIO_USER, false}, At(1, kZero), At(1, kSelf)}, 3, false,
     "its own priority, never a user's processes"},
    {__NR_ioprio_set,
     {{0, ArgumentRule::kEquals, kIoprioWhoUser, false}, At(1, kZero), At(1, kSelf)}, 3, false,
     "its own I/O priority, never a user's processes"},
    {__NR_sched_setaffinity, {kZero, kSelf}, 2, false, "its own scheduling"},
    {__NR_sched_setparam, {kZero, kSelf}, 2, false, "its own scheduling"},
    {__NR_sched_setscheduler, {kZero, kSelf}, 2, false, "its own scheduling"},
    {__NR_sched_setattr, {kZero, kSelf}, 2, false, "its own scheduling"},
    {__NR_prlimit64, {kZero, kSelf}, 2, false, "its own resource limits"},
};

// The denied calls a session's init makes while it sets the session up,
// before its own filter (unshare: its cgroup namespace, made once it is in
// its cgroup): the spawner's filter, inherited by every session, lets them
// through, and the init's refuses them (front_filters.h, session_filter.h).
inline constexpr long kInitSetupCalls[] = {__NR_unshare};

// The denied calls a server without namespaces makes for its sessions once
// its filter is on (a session's events channel is a socket pair it makes,
// and it relays players' bytes with splice): its filter, inherited by every
// session, lets them through, and each session's refuses them.
inline constexpr long kServerSessionCalls[] = {__NR_socketpair, __NR_splice};

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SESSION_DENYLIST_H_
