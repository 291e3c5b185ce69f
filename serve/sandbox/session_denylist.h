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
// Rows name the calls by their numbers for the architecture being built: a
// call that architecture lacks sits in a guarded block, never behind a silent
// #ifdef, so that a misspelt or missing name fails the build.

#include <sys/syscall.h>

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
    {__NR_name_to_handle_at, "files by handle, which can lead past a mount's root"},
    {__NR_open_by_handle_at, "files by handle"},
    {__NR_lookup_dcookie, "paths by cookie"},
    {__NR_mbind, "memory policy"},
    {__NR_set_mempolicy, "memory policy"},
    {__NR_migrate_pages, "moving another process's pages"},
    {__NR_move_pages, "moving pages"},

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
#elif defined(__aarch64__)
    // arm64 never had the x86-64 calls above.
#else
#error "the session's filter knows x86-64 and aarch64 only"
#endif
};

// The denied calls a session's init makes while it sets the session up,
// before its own filter (unshare: its cgroup namespace, made once it is in
// its cgroup): the spawner's filter, inherited by every session, lets them
// through, and the init's refuses them (front_filters.h, session_filter.h).
inline constexpr long kInitSetupCalls[] = {__NR_unshare};

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SESSION_DENYLIST_H_
