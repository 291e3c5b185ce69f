#ifndef RCBC_SERVE_SANDBOX_FILTERS_ARCH_H_
#define RCBC_SERVE_SANDBOX_FILTERS_ARCH_H_

// What every seccomp program of the front checks first, and the clone flags
// they refuse, for the architectures the front is built for.

#include <linux/audit.h>
#include <sched.h>
#include <sys/syscall.h>

#include <cstdint>

namespace rcbc::serve::sandbox {

#if defined(__x86_64__)
inline constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the front's filters know x86-64 and aarch64 only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "an argument's low word is read first");

// The last call the front's tables were written for: Linux 6.1's last,
// set_mempolicy_home_node, whose number is the same on x86-64 and aarch64.
// Every number above it is answered ENOSYS, as a kernel that old would, so
// that what a newer kernel adds (listmount, statmount, open_tree_attr,
// cachestat, mseal, map_shadow_stack, the lsm_* and *xattrat calls...)
// reaches no session or process of the front until someone reads it and
// adds a row; libc falls back from ENOSYS as it does on an older kernel.
// x32 calls, which carry bit 30 in their number on x86-64, are above it too.
inline constexpr std::uint32_t kNewestCall = 450;
static_assert(__NR_set_mempolicy_home_node == kNewestCall,
              "the session's tables were written for Linux 6.1's calls: read what the new ones do, "
              "give each a row, then raise kNewestCall");

// clone's flags that make a namespace. CLONE_NEWTIME is not among them: in
// clone's flags its bit is part of the exit signal, and only unshare and
// clone3 take it, both refused whole.
inline constexpr std::uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                                 CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                                 CLONE_NEWNET;

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_FILTERS_ARCH_H_
