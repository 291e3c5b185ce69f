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

template <std::size_t N>
constexpr std::array<std::uint32_t, N> Sorted(std::array<std::uint32_t, N> numbers) {
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The denied numbers in order, for the search below.
constexpr auto kSortedDenied = Sorted([] {
  std::array<std::uint32_t, std::size(kDeniedCalls)> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    numbers[i] = static_cast<std::uint32_t>(kDeniedCalls[i].number);
  }
  return numbers;
}());
static_assert(std::adjacent_find(kSortedDenied.begin(), kSortedDenied.end()) == kSortedDenied.end(),
              "a call is denied twice");

// What is left of the denylist where the spawner's filter refuses the rest
// for every session (session_filter.h).
constexpr auto kSortedSetupCalls = Sorted([] {
  std::array<std::uint32_t, std::size(kInitSetupCalls)> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<std::uint32_t>(kInitSetupCalls[i]);
  return numbers;
}());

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

// The layout of a program refusing N calls: the checks of the architecture,
// the number and the two calls tested apart, the search of the denied
// calls, then the ends every jump leads to.
template <std::size_t N>
struct Layout {
  static constexpr std::size_t kHead = 6;
  static constexpr std::size_t kAllowAt = kHead + TreeSize(N);
  static constexpr std::size_t kFlagsCheck = kAllowAt + 1;
  static constexpr std::size_t kRefuseAt = kFlagsCheck + 3;
  static constexpr std::size_t kNoSuchCallAt = kRefuseAt + 1;
  static constexpr std::size_t kLength = kNoSuchCallAt + 1;
  static_assert(kLength < 255, "a jump reaches at most 255 instructions ahead");
};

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

// Search writes, from |at|, the search of the numbers sorted[first,
// first + count): each ends at the refusal when the number is among them,
// at the allowing end when not.
template <std::size_t N>
constexpr void Search(std::array<sock_filter, Layout<N>::kLength>& program,
                      const std::array<std::uint32_t, N>& sorted, std::size_t at, std::size_t first,
                      std::size_t count) {
  using L = Layout<N>;
  if (count <= kLeaf) {
    for (std::size_t i = 0; i < count; ++i) {
      const bool last = i + 1 == count;
      const std::uint8_t onward = last ? Offset(at + i, L::kAllowAt) : std::uint8_t{0};
      program[at + i] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sorted[first + i],
                                 Offset(at + i, L::kRefuseAt), onward);
    }
    return;
  }
  const std::size_t below = count / 2;
  const std::size_t above = at + 1 + TreeSize(below);
  program[at] = JumpIf(at, BPF_JGE, sorted[first + below], above);
  Search<N>(program, sorted, at + 1, first, below);
  Search<N>(program, sorted, above, first + below, count - below);
}

template <std::size_t N>
constexpr std::array<sock_filter, Layout<N>::kLength> Build(const std::array<std::uint32_t, N>& sorted) {
  using L = Layout<N>;
  std::array<sock_filter, L::kLength> program{};
  program[0] = Load(kArchOffset);
  program[1] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 0, Offset(1, L::kNoSuchCallAt));
  program[2] = Load(kNumberOffset);
  program[3] = JumpIf(3, BPF_JGE, kX32Bit, L::kNoSuchCallAt);
  program[4] = JumpIf(4, BPF_JEQ, __NR_clone3, L::kNoSuchCallAt);
  program[5] = JumpIf(5, BPF_JEQ, __NR_clone, L::kFlagsCheck);
  Search<N>(program, sorted, L::kHead, 0, N);
  program[L::kAllowAt] = Return(kAllow);
  program[L::kFlagsCheck] = Load(kFlagsOffset);
  program[L::kFlagsCheck + 1] = JumpIf(L::kFlagsCheck + 1, BPF_JSET, kNamespaceFlags, L::kRefuseAt);
  program[L::kFlagsCheck + 2] = Return(kAllow);
  program[L::kRefuseAt] = Return(kRefuse);
  program[L::kNoSuchCallAt] = Return(kNoSuchCall);
  return program;
}

constexpr auto kProgram = Build(kSortedDenied);
constexpr auto kRemainderProgram = Build(kSortedSetupCalls);

template <std::size_t L>
bool Install(const std::array<sock_filter, L>& code) {
  const sock_fprog program{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace

std::span<const sock_filter> SessionFilterProgram() { return kProgram; }

std::span<const sock_filter> SessionRemainderProgram() { return kRemainderProgram; }

bool InstallSessionFilter() { return Install(kProgram); }

bool InstallSessionRemainderFilter() { return Install(kRemainderProgram); }

}  // namespace rcbc::serve::sandbox
