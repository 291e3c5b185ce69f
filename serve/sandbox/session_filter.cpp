#include "serve/sandbox/session_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "serve/sandbox/filter_arch.h"
#include "serve/sandbox/session_denylist.h"

namespace rcbc::serve::sandbox {
namespace {


constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);
// The low 32 bits of the first argument: clone's flags.
constexpr std::uint32_t kFlagsOffset = offsetof(seccomp_data, args);

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;

constexpr std::size_t kDenied = std::size(kDeniedCalls);

// The denied numbers in order, for the search below.
constexpr std::array<std::uint32_t, kDenied> kSortedDenied = [] {
  std::array<std::uint32_t, kDenied> numbers{};
  for (std::size_t i = 0; i < kDenied; ++i) numbers[i] = static_cast<std::uint32_t>(kDeniedCalls[i].number);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}();
static_assert(std::adjacent_find(kSortedDenied.begin(), kSortedDenied.end()) == kSortedDenied.end(),
              "a call is denied twice");

// The denylist is searched as a binary tree of comparisons rather than one
// comparison after another. Not for the calls themselves, which JIT-compiled
// code checks quickly either way, but for attaching the filter: the kernel
// runs the program once for every system call number (and each of the
// architecture's numberings) to learn which calls it always allows, with
// interrupts off, and a chain of some 80 comparisons made that about
// 0.3 ms of each session's init. A leaf holds up to kLeaf numbers, compared
// one by one.
constexpr std::size_t kLeaf = 4;

// TreeSize is the length of the search over |count| numbers.
constexpr std::size_t TreeSize(std::size_t count) {
  if (count <= kLeaf) return count;
  return 1 + TreeSize(count / 2) + TreeSize(count - count / 2);
}

// The program's layout: the checks of the architecture, the number and the
// two calls tested apart, the search of the denied calls, then the ends
// every jump leads to.
constexpr std::size_t kHead = 6;
constexpr std::size_t kAllowAt = kHead + TreeSize(kDenied);
constexpr std::size_t kFlagsCheck = kAllowAt + 1;
constexpr std::size_t kRefuseAt = kFlagsCheck + 3;
constexpr std::size_t kNoSuchCallAt = kRefuseAt + 1;
constexpr std::size_t kLength = kNoSuchCallAt + 1;
static_assert(kLength < 255, "a jump reaches at most 255 instructions ahead");

constexpr sock_filter Load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter Return(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

constexpr std::uint8_t Offset(std::size_t at, std::size_t target) {
  return static_cast<std::uint8_t>(target - at - 1);
}

// A jump from instruction |at| to |target| when the accumulator passes
// |test| against |value|; on to the next instruction otherwise.
constexpr sock_filter JumpIf(std::size_t at, std::uint16_t test, std::uint32_t value, std::size_t target) {
  return BPF_JUMP(BPF_JMP | test | BPF_K, value, Offset(at, target), 0);
}

// Search writes, from |at|, the search of the numbers kSortedDenied[first,
// first + count): each ends at kRefuseAt when the number is among them, at
// kAllowAt when not.
constexpr void Search(std::array<sock_filter, kLength>& program, std::size_t at, std::size_t first,
                      std::size_t count) {
  if (count <= kLeaf) {
    for (std::size_t i = 0; i < count; ++i) {
      const bool last = i + 1 == count;
      const std::uint8_t onward = last ? Offset(at + i, kAllowAt) : std::uint8_t{0};
      program[at + i] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSortedDenied[first + i],
                                 Offset(at + i, kRefuseAt), onward);
    }
    return;
  }
  const std::size_t below = count / 2;
  const std::size_t above = at + 1 + TreeSize(below);
  program[at] = JumpIf(at, BPF_JGE, kSortedDenied[first + below], above);
  Search(program, at + 1, first, below);
  Search(program, above, first + below, count - below);
}

constexpr std::array<sock_filter, kLength> Build() {
  std::array<sock_filter, kLength> program{};
  program[0] = Load(kArchOffset);
  program[1] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 0, Offset(1, kNoSuchCallAt));
  program[2] = Load(kNumberOffset);
  program[3] = JumpIf(3, BPF_JGE, kX32Bit, kNoSuchCallAt);
  program[4] = JumpIf(4, BPF_JEQ, __NR_clone3, kNoSuchCallAt);
  program[5] = JumpIf(5, BPF_JEQ, __NR_clone, kFlagsCheck);
  Search(program, kHead, 0, kDenied);
  program[kAllowAt] = Return(kAllow);
  program[kFlagsCheck] = Load(kFlagsOffset);
  program[kFlagsCheck + 1] = JumpIf(kFlagsCheck + 1, BPF_JSET, kNamespaceFlags, kRefuseAt);
  program[kFlagsCheck + 2] = Return(kAllow);
  program[kRefuseAt] = Return(kRefuse);
  program[kNoSuchCallAt] = Return(kNoSuchCall);
  return program;
}

constexpr std::array<sock_filter, kLength> kProgram = Build();

}  // namespace

std::span<const sock_filter> SessionFilterProgram() { return kProgram; }

bool InstallSessionFilter() {
  const sock_fprog program{static_cast<unsigned short>(kProgram.size()),
                           const_cast<sock_filter*>(kProgram.data())};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace rcbc::serve::sandbox
