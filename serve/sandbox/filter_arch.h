#ifndef RCBC_SERVE_SANDBOX_FILTER_ARCH_H_
#define RCBC_SERVE_SANDBOX_FILTER_ARCH_H_

// What every seccomp program of the front checks first, and the clone flags
// they refuse, for the architectures the front is built for.

#include <linux/audit.h>
#include <sched.h>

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

// x32 calls carry this bit in their number on x86-64; aarch64 numbers stay
// far below it.
inline constexpr std::uint32_t kX32Bit = 0x40000000;

// clone's flags that make a namespace. CLONE_NEWTIME is not among them: in
// clone's flags its bit is part of the exit signal, and only unshare and
// clone3 take it, both refused whole.
inline constexpr std::uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                                 CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                                 CLONE_NEWNET;

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_FILTER_ARCH_H_
