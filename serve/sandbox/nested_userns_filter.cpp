#include "serve/sandbox/nested_userns_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace rcbc::serve::sandbox {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the confinement's filter knows x86-64 and aarch64 only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the flags' low word is read first");

// x32 calls carry this bit in their number on x86-64; aarch64 numbers stay
// far below it.
constexpr std::uint32_t kX32Bit = 0x40000000;

constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);
// The low 32 bits of the first argument: the flags of clone and unshare.
constexpr std::uint32_t kFlagsOffset = offsetof(seccomp_data, args);

constexpr sock_filter Load(std::uint32_t offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
constexpr sock_filter Return(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
// Jumps count the instructions skipped after this one.
constexpr sock_filter Jump(std::uint16_t test, std::uint32_t value, std::uint8_t ifTrue,
                           std::uint8_t ifFalse) {
  return BPF_JUMP(BPF_JMP | test | BPF_K, value, ifTrue, ifFalse);
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;

// The program, with each jump's target in its comment.
constexpr std::array<sock_filter, 14> kProgram{{
    /*  0 */ Load(kArchOffset),
    /*  1 */ Jump(BPF_JEQ, kArchitecture, 0, 11),  // else 13
    /*  2 */ Load(kNumberOffset),
    /*  3 */ Jump(BPF_JGE, kX32Bit, 9, 0),         // 13
    /*  4 */ Jump(BPF_JEQ, __NR_clone3, 8, 0),     // 13
    /*  5 */ Jump(BPF_JEQ, __NR_setns, 6, 0),      // 12
    /*  6 */ Jump(BPF_JEQ, __NR_unshare, 2, 0),    // 9
    /*  7 */ Jump(BPF_JEQ, __NR_clone, 1, 0),      // 9
    /*  8 */ Return(kAllow),
    /*  9 */ Load(kFlagsOffset),
    /* 10 */ Jump(BPF_JSET, CLONE_NEWUSER, 1, 0),  // 12
    /* 11 */ Return(kAllow),
    /* 12 */ Return(kRefuse),
    /* 13 */ Return(kNoSuchCall),
}};

}  // namespace

bool ForbidNestedUserNamespaces() {
  const sock_fprog program{static_cast<unsigned short>(kProgram.size()),
                           const_cast<sock_filter*>(kProgram.data())};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace rcbc::serve::sandbox
