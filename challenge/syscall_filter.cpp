#include "challenge/syscall_filter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#ifdef RCBC_SYSCALL_FILTER
#include <seccomp.h>
#endif

namespace rcbc {
namespace {

#ifdef RCBC_SYSCALL_FILTER

// Rule is one allowed call, with at most one condition on its arguments.
struct Rule {
  int call;
  const char* why;
  bool conditional = false;
  scmp_arg_cmp condition{};
};

// Arg builds the condition "argument |index| compared with |value|".
scmp_arg_cmp Arg(unsigned index, scmp_compare op, scmp_datum_t value, scmp_datum_t mask = 0) {
  return scmp_arg_cmp{index, op, op == SCMP_CMP_MASKED_EQ ? mask : value,
                      op == SCMP_CMP_MASKED_EQ ? value : 0};
}

// The allowlist: every call a session makes once it is running, and why.
// Everything the service does with files, randomness and libcrypto's set-up
// is over by then; libc's allocator and the exit remain.
std::vector<Rule> SessionRules(int eventsFd) {
  std::vector<Rule> rules = {
      // The game itself.
      {SCMP_SYS(read), "the player's input, standard input only", true,
       Arg(0, SCMP_CMP_EQ, 0)},
      {SCMP_SYS(write), "the game's output, standard output", true, Arg(0, SCMP_CMP_EQ, 1)},
      {SCMP_SYS(write), "a last word to standard error (libc's own failure messages)", true,
       Arg(0, SCMP_CMP_EQ, 2)},
      // Closing a socket gracefully at the end: is standard output a socket,
      // shut down its write side, wait a while for the player to close.
      {SCMP_SYS(newfstatat), "fstat of an open descriptor (no path: AT_EMPTY_PATH)", true,
       Arg(3, SCMP_CMP_EQ, AT_EMPTY_PATH)},
      {SCMP_SYS(fstat), "fstat of an open descriptor, where libc uses the old call"},
      {SCMP_SYS(shutdown), "the write side of standard output", true, Arg(0, SCMP_CMP_EQ, 1)},
      {SCMP_SYS(poll), "waiting for the player to close"},
      {SCMP_SYS(ppoll), "waiting for the player to close, where libc uses ppoll"},
      {SCMP_SYS(clock_gettime), "the closing deadline, when the vDSO is not used"},
      // Memory: the allocator grows and shrinks the heap and maps large
      // blocks; never executable.
      {SCMP_SYS(brk), "the heap"},
      {SCMP_SYS(mmap), "large allocations, never executable", true,
       Arg(2, SCMP_CMP_MASKED_EQ, 0, PROT_EXEC)},
      {SCMP_SYS(munmap), "freeing large allocations"},
      {SCMP_SYS(mremap), "growing large allocations"},
      {SCMP_SYS(madvise), "the allocator returning freed memory"},
      // The end.
      {SCMP_SYS(exit_group), "ending the process"},
      {SCMP_SYS(exit), "ending the process"},
      {SCMP_SYS(rt_sigreturn), "returning from a signal handler"},
  };
  if (eventsFd >= 0) {
    rules.push_back({SCMP_SYS(sendto), "the game's moves, on the events socket only", true,
                     Arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(eventsFd))});
  }
  return rules;
}

bool InstallFilter(int eventsFd, std::string& problem) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) {
    problem = "cannot set up the system-call filter";
    return false;
  }
  int rc = 0;
  for (const Rule& rule : SessionRules(eventsFd)) {
    rc = rule.conditional ? seccomp_rule_add(filter, SCMP_ACT_ALLOW, rule.call, 1, rule.condition)
                          : seccomp_rule_add(filter, SCMP_ACT_ALLOW, rule.call, 0);
    // A call this architecture does not have needs no rule.
    if (rc == -EDOM || rc == -EINVAL) rc = 0;
    if (rc != 0) break;
  }
  if (rc == 0) rc = seccomp_load(filter);
  seccomp_release(filter);
  if (rc != 0) {
    problem = std::string("cannot install the system-call filter: ") + std::strerror(-rc);
    return false;
  }
  return true;
}

#endif  // RCBC_SYSCALL_FILTER

}  // namespace

bool ConfineSession(int eventsFd, std::string& problem) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    problem = std::string("cannot drop privileges: ") + std::strerror(errno);
    return false;
  }
#ifdef RCBC_SYSCALL_FILTER
  return InstallFilter(eventsFd, problem);
#else
  (void)eventsFd;
  return true;
#endif
}

}  // namespace rcbc
