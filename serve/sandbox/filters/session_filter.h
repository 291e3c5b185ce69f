#ifndef RCBC_SERVE_SANDBOX_FILTERS_SESSION_FILTER_H_
#define RCBC_SERVE_SANDBOX_FILTERS_SESSION_FILTER_H_

#include <linux/filter.h>
#include <sys/types.h>

#include <span>
#include <vector>

namespace rcbc::serve::sandbox {

// InstallSessionFilter installs the session's own system-call filter, which
// every process of the session keeps for good, before the service starts,
// so that it holds whatever the service does (the service adds its own,
// tighter one on top): policies::kSession (policies.h), a denylist
// whose calls get EPERM, clone3 (whose flags sit in memory a filter cannot
// read) ENOSYS, on which libc falls back to clone, and any call of another
// architecture's table (x86-64's x32 and i386 numbering included), or above
// kNewestCall, ENOSYS. Everything else is allowed. The caller must already
// have set no_new_privs. Returns false, with errno set, if the kernel
// refuses the filter. It makes one system call and touches no memory but
// its own stack, so it may run in a child that borrows the front's memory.
bool InstallSessionFilter();

// InstallSessionFilterWithoutNamespaces is InstallSessionFilter for a
// session with no PID namespace of its own (--no-namespaces):
// policies::kSessionWithoutNamespaces, which names no process but the
// caller's, whose pid it embeds. Where the spawning server's filter is on (front_filters.h),
// which every session inherits, it installs only what that one leaves of
// these rules, as InstallSessionRemainderFilter does under namespaces.
// Same contract; the program sits on the caller's stack.
bool InstallSessionFilterWithoutNamespaces();

// InstallSessionRemainderFilter installs, where the spawner's own filter is
// on and its clones carry no key (front_filters.h: sessions with cgroups of
// their own), what that filter leaves of the session's policy: the rows of
// kSessionSetupCalls. The spawner's, which every process of every session
// inherits and none can remove, decides every other call as the session's
// policy does, so that the two together answer exactly what
// InstallSessionFilter's does, and attaching this one in each init costs a
// handful of instructions. Same contract as InstallSessionFilter.
bool InstallSessionRemainderFilter();

// The programs the two install, for tests to run against their rules.
std::span<const sock_filter> SessionFilterProgram();
std::span<const sock_filter> SessionRemainderProgram();
std::vector<sock_filter> SessionFilterProgramWithoutNamespaces(pid_t pid);
std::vector<sock_filter> SessionRemainderProgramWithoutNamespaces(pid_t pid);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_FILTERS_SESSION_FILTER_H_
