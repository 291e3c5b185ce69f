#ifndef RCBC_SERVE_SANDBOX_SESSION_FILTER_H_
#define RCBC_SERVE_SANDBOX_SESSION_FILTER_H_

#include <linux/filter.h>

#include <span>

namespace rcbc::serve::sandbox {

// InstallSessionFilter installs the session's own system-call filter, which
// every process of the session keeps for good, before the service starts,
// so that it holds whatever the service does (the service adds its own,
// tighter one on top). It refuses:
//   every call of session_denylist.h: EPERM;
//   clone with any namespace flag: EPERM;
//   clone3, whose flags sit in memory a filter cannot read: ENOSYS, on which
//     libc falls back to clone;
//   any call of another architecture's table (x86-64's x32 and i386
//     numbering included): ENOSYS.
// Everything else is allowed. The caller must already have set no_new_privs.
// Returns false, with errno set, if the kernel refuses the filter. It makes
// one system call and touches no memory but its own stack, so it may run in
// a child that borrows the front's memory.
bool InstallSessionFilter();

// SessionFilterProgram is the program InstallSessionFilter installs, for
// tests to run against its rules.
std::span<const sock_filter> SessionFilterProgram();

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SESSION_FILTER_H_
