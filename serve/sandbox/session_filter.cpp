#include "serve/sandbox/session_filter.h"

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
#include <iterator>

#include "serve/sandbox/session_denylist.h"

namespace rcbc::serve::sandbox {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the session's filter knows x86-64 and aarch64 only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the flags' low word is read first");

// x32 calls carry this bit in their number on x86-64; aarch64 numbers stay
// far below it.
constexpr std::uint32_t kX32Bit = 0x40000000;

// clone's flags that make a namespace. CLONE_NEWTIME is not among them: in
// clone's flags its bit is part of the exit signal, and only unshare and
// clone3 take it, both refused whole.
constexpr std::uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                          CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);
// The low 32 bits of the first argument: clone's flags.
constexpr std::uint32_t kFlagsOffset = offsetof(seccomp_data, args);

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;

constexpr std::size_t kDenied = std::size(kDeniedCalls);

// The program's layout: the checks of the architecture, the number and the
// two calls tested apart, one comparison per denied call, then the ends
// every jump leads to.
constexpr std::size_t kHead = 6;
constexpr std::size_t kFlagsCheck = kHead + kDenied + 1;
constexpr std::size_t kRefuseAt = kFlagsCheck + 3;
constexpr std::size_t kNoSuchCallAt = kRefuseAt + 1;
constexpr std::size_t kLength = kNoSuchCallAt + 1;
static_assert(kLength < 255, "a jump reaches at most 255 instructions ahead");

constexpr sock_filter Load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter Return(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

// A jump from instruction |at| to |target| when the accumulator passes
// |test| against |value|; on to the next instruction otherwise.
constexpr sock_filter JumpIf(std::size_t at, std::uint16_t test, std::uint32_t value, std::size_t target) {
  return BPF_JUMP(BPF_JMP | test | BPF_K, value, static_cast<std::uint8_t>(target - at - 1), 0);
}

constexpr std::array<sock_filter, kLength> Build() {
  std::array<sock_filter, kLength> program{};
  program[0] = Load(kArchOffset);
  program[1] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 0,
                        static_cast<std::uint8_t>(kNoSuchCallAt - 2));
  program[2] = Load(kNumberOffset);
  program[3] = JumpIf(3, BPF_JGE, kX32Bit, kNoSuchCallAt);
  program[4] = JumpIf(4, BPF_JEQ, __NR_clone3, kNoSuchCallAt);
  program[5] = JumpIf(5, BPF_JEQ, __NR_clone, kFlagsCheck);
  for (std::size_t i = 0; i < kDenied; ++i) {
    program[kHead + i] =
        JumpIf(kHead + i, BPF_JEQ, static_cast<std::uint32_t>(kDeniedCalls[i].number), kRefuseAt);
  }
  program[kHead + kDenied] = Return(kAllow);
  program[kFlagsCheck] = Load(kFlagsOffset);
  program[kFlagsCheck + 1] = JumpIf(kFlagsCheck + 1, BPF_JSET, kNamespaceFlags, kRefuseAt);
  program[kFlagsCheck + 2] = Return(kAllow);
  program[kRefuseAt] = Return(kRefuse);
  program[kNoSuchCallAt] = Return(kNoSuchCall);
  return program;
}

constexpr std::array<sock_filter, kLength> kProgram = Build();

}  // namespace

bool InstallSessionFilter() {
  const sock_fprog program{static_cast<unsigned short>(kProgram.size()),
                           const_cast<sock_filter*>(kProgram.data())};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace rcbc::serve::sandbox
