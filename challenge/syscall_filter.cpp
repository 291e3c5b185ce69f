#include "challenge/syscall_filter.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef RCBC_SYSCALL_FILTER
#include <seccomp.h>

#include "challenge/syscall_allowlist.h"
#endif

namespace rcbc {
namespace {

#ifdef RCBC_SYSCALL_FILTER

#if defined(__x86_64__)
constexpr unsigned kThisArch = allowlist::kX86_64;
#elif defined(__aarch64__)
constexpr unsigned kThisArch = allowlist::kAarch64;
#else
#error "no system-call allowlist for this architecture"
#endif

std::uint64_t ValueOf(const allowlist::ArgTest& test, int eventsFd) {
  switch (test.source) {
    case allowlist::Source::kOwnPid:
      return static_cast<std::uint64_t>(getpid());
    case allowlist::Source::kEventsFd:
      return static_cast<std::uint64_t>(eventsFd);
    case allowlist::Source::kLiteral:
      break;
  }
  return test.value;
}

scmp_arg_cmp Condition(const allowlist::ArgTest& test, int eventsFd) {
  if (test.kind == allowlist::ArgTest::kNoBitsOf) {
    return scmp_arg_cmp{test.index, SCMP_CMP_MASKED_EQ, test.value, 0};
  }
  return scmp_arg_cmp{test.index, SCMP_CMP_EQ, ValueOf(test, eventsFd), 0};
}

bool InstallFilter(int eventsFd, std::string& problem) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) {
    problem = "cannot set up the system-call filter";
    return false;
  }
  int rc = 0;
  for (const allowlist::AllowedCall& call : allowlist::kAllowedCalls) {
    if ((call.arches & kThisArch) == 0) continue;
    if (allowlist::UsesEventsFd(call) && eventsFd < 0) continue;
    const int number = seccomp_syscall_resolve_name(call.name);
    std::vector<scmp_arg_cmp> conditions;
    for (const allowlist::ArgTest& test : {call.first, call.second}) {
      if (test.kind != allowlist::ArgTest::kNone) conditions.push_back(Condition(test, eventsFd));
    }
    rc = number < 0 ? -EDOM
                    : seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, number,
                                             static_cast<unsigned>(conditions.size()),
                                             conditions.data());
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
