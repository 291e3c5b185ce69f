#ifndef RCBC_SERVE_SANDBOX_FRONT_ALLOWLISTS_H_
#define RCBC_SERVE_SANDBOX_FRONT_ALLOWLISTS_H_

// The system calls the supervisor and the server may make once they are set
// up (kEveryProcess and the process's own table), one row per call and
// condition, with the reason for each
// (front_filters.h says what each process is). Any other call kills the
// process with SIGSYS.
//
// Rows name the calls by their numbers for the architecture being built: a
// call one architecture lacks sits in a guarded block, never behind a silent
// #ifdef, so that a misspelt or missing name fails the build. Tests compare
// an argument's low 32 bits: the arguments tested are ints.

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <csignal>

#include "serve/admission/pow_difficulty.h"
#include "serve/sandbox/filter_program.h"

namespace rcbc::serve::sandbox::allowlists {

constexpr FilterRow Allow(long number, const char* why) {
  return {number, FilterRow::kAny, 0, 0, SECCOMP_RET_ALLOW, why};
}
constexpr FilterRow AllowIf(long number, FilterRow::Test test, unsigned index, std::uint32_t value,
                            const char* why) {
  return {number, test, index, value, SECCOMP_RET_ALLOW, why};
}

// The flags the supervisor opens the log file with, and the only ones it may.
inline constexpr int kLogFileFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY;

// Every process: its memory, an abort, its end.
inline constexpr FilterRow kEveryProcess[] = {
    Allow(__NR_brk, "the heap"),
    AllowIf(__NR_mmap, FilterRow::kNoBitsOf, 2, PROT_EXEC, "large allocations, never executable"),
    AllowIf(__NR_mprotect, FilterRow::kNoBitsOf, 2, PROT_EXEC, "the allocator's arenas, never executable"),
    Allow(__NR_munmap, "freeing large allocations"),
    Allow(__NR_mremap, "growing large allocations"),
    Allow(__NR_madvise, "the allocator returning freed memory"),
    Allow(__NR_futex, "locks, and the log's writer waiting for lines"),
    Allow(__NR_clock_gettime, "the time, where the vDSO is not used"),
    Allow(__NR_restart_syscall, "a call the kernel restarts after a signal"),
    Allow(__NR_rt_sigprocmask, "abort: unblocking SIGABRT"),
    Allow(__NR_rt_sigaction, "abort: SIGABRT's default action again"),
    Allow(__NR_getpid, "abort: its own process id, for tgkill"),
    Allow(__NR_gettid, "abort: its own thread id, for tgkill"),
    AllowIf(__NR_tgkill, FilterRow::kEquals, 2, SIGABRT, "abort: SIGABRT, and no other"),
    // A thread's start (the log's writer, the proof-of-work checker), which
    // may still be running when the filter goes on.
    Allow(__NR_rseq, "a thread's start: its restartable sequences"),
    Allow(__NR_set_robust_list, "a thread's start: its robust futexes"),
    Allow(__NR_exit, "a thread's end"),
    Allow(__NR_exit_group, "the process's end"),
};

inline constexpr FilterRow kSupervisor[] = {
    Allow(__NR_read, "signals from its signalfd, the server's requests"),
    Allow(__NR_write, "a last word to standard error"),
    Allow(__NR_ppoll, "waiting for a signal or a request"),
    Allow(__NR_rt_sigqueueinfo, "passing a signal on to the server, naming its sender"),
    Allow(__NR_getuid, "passing a signal on: libc's sigqueue names its own uid"),
    Allow(__NR_wait4, "reaping the server, and orphans as a container's PID 1"),
    AllowIf(__NR_openat, FilterRow::kEquals, 2, kLogFileFlags,
            "the log file again after a rotation, for the server; to append, never to read"),
    AllowIf(__NR_openat, FilterRow::kEquals, 2, kDifficultyFileFlags,
            "the proof-of-work difficulty file, for the server; to read, never to write"),
    Allow(__NR_sendmsg, "handing the log file and the difficulty file's readings to the server"),
    Allow(__NR_close, "its copy of the log file, once handed on; the difficulty file, once read"),
#if defined(__x86_64__)
    Allow(__NR_poll, "waiting for a signal or a request"),
#elif defined(__aarch64__)
    // arm64 has no poll: libc's poll is ppoll, above.
#else
#error "the front's filters know x86-64 and aarch64 only"
#endif
};

inline constexpr FilterRow kServer[] = {
    // The loop.
    Allow(__NR_epoll_pwait, "the loop's wait, where libc uses epoll_pwait"),
    Allow(__NR_epoll_ctl, "watching descriptors"),
    Allow(__NR_read, "players' bytes, services' output, signalfds, the spawner's answers"),
    Allow(__NR_write, "players' and services' bytes, the log"),
    Allow(__NR_fstat, "whether the log is a file, to cut a line a full disk cut short"),
    AllowIf(__NR_newfstatat, FilterRow::kEquals, 3, AT_EMPTY_PATH,
            "the same, where libc's fstat is newfstatat on the descriptor alone"),
    Allow(__NR_ftruncate, "cutting a line a full disk cut short off the log"),
    Allow(__NR_close, "ending connections and sessions' channels"),
    Allow(__NR_fcntl, "non-blocking descriptors"),
    Allow(__NR_ppoll, "whether a connection has been closed, where libc uses ppoll"),
    // Players and scrapers, on the listeners opened before.
    Allow(__NR_accept4, "players and scrapers"),
    Allow(__NR_recvfrom, "PROXY headers, answers, requests, the events of a game"),
    Allow(__NR_sendto, "refusals, prompts, metrics"),
    Allow(__NR_shutdown, "closing a connection's write side"),
    Allow(__NR_setsockopt, "a refused connection's linger, a relayed socket's options"),
    Allow(__NR_getsockopt, "a connection's pending error"),
    Allow(__NR_getsockname, "the address a connection reached"),
    Allow(__NR_getpeername, "the address a connection came from"),
    AllowIf(__NR_ioctl, FilterRow::kEquals, 1, FIONREAD, "bytes waiting on a connection"),
    AllowIf(__NR_ioctl, FilterRow::kEquals, 1, SIOCATMARK, "a connection's urgent byte"),
    Allow(__NR_splice, "relaying between a player and a service"),
    Allow(__NR_pipe2, "a session's standard streams, and the relay's pipes"),
    AllowIf(__NR_socketpair, FilterRow::kEquals, 0, AF_UNIX, "a session's events channel"),
    // Sessions, started by the spawner as the server's children.
    Allow(__NR_sendmsg, "handing a session's channels to the spawner"),
    Allow(__NR_recvmsg, "the spawner's answer, the log file from the supervisor"),
    Allow(__NR_kill, "ending a session's processes (and, with CAP_KILL, those of a root front's)"),
    Allow(__NR_wait4, "reaping a session's init, with its CPU"),
    Allow(__NR_waitid, "which session has ended, before reaping it"),
    // Proof of work, and the front's own metrics from /proc files opened at start.
    Allow(__NR_getrandom, "proof-of-work challenges"),
    AllowIf(__NR_setpriority, FilterRow::kEquals, 0, PRIO_PROCESS,
            "the proof-of-work thread lowering its own priority (raising any needs a capability)"),
    Allow(__NR_pread64, "the front's /proc/self/stat"),
    Allow(__NR_lseek, "rewinding /proc/self/fd; the log's end"),
    Allow(__NR_getdents64, "counting the front's descriptors in /proc/self/fd"),
    AllowIf(__NR_prlimit64, FilterRow::kEquals, 2, 0, "the front's descriptor limit, read only"),
#if defined(__x86_64__)
    Allow(__NR_epoll_wait, "the loop's wait"),
    Allow(__NR_poll, "whether a connection has been closed"),
#elif defined(__aarch64__)
    // arm64 has neither epoll_wait nor poll: libc's are epoll_pwait and ppoll, above.
#else
#error "the front's filters know x86-64 and aarch64 only"
#endif
};

// The calls above need these values, the same on every architecture the
// tables know.
static_assert(PROT_EXEC == 4 && SIGABRT == 6 && AF_UNIX == 1 && PRIO_PROCESS == 0 &&
                  AT_EMPTY_PATH == 0x1000,
              "the allowlists' constants differ on this architecture");

}  // namespace rcbc::serve::sandbox::allowlists

#endif  // RCBC_SERVE_SANDBOX_FRONT_ALLOWLISTS_H_
