#include "serve/sandbox/session_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "serve/sandbox/filter_arch.h"
#include "serve/sandbox/session_denylist.h"

namespace rcbc::serve::sandbox {
namespace {


constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);

constexpr std::uint32_t ArgumentOffset(unsigned index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
}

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
static_assert(kSortedDenied.back() <= kNewestCall, "a denied call is newer than the table");

// What is left of the denylist where the spawner's filter refuses the rest
// for every session (session_filter.h).
constexpr auto kSortedSetupCalls = Sorted([] {
  std::array<std::uint32_t, std::size(kInitSetupCalls)> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<std::uint32_t>(kInitSetupCalls[i]);
  return numbers;
}());

// clone, refused with any namespace flag; its flags are its first
// argument's low word.
constexpr GuardedCall kClone{
    __NR_clone, {{0, ArgumentRule::kAnyBitOf, kNamespaceFlags, false}}, 1, true, "new namespaces"};

// The denylist is searched as a binary tree of comparisons rather than one
// comparison after another. Not for the calls themselves, which JIT-compiled
// code checks quickly either way, but for attaching the filter: the kernel
// runs the program once for every system call number (and each of the
// architecture's numberings) to learn which calls it always allows, with
// interrupts off, and a chain of some 80 comparisons made that about
// 0.3 ms of each session's init. A leaf holds up to kLeaf numbers, compared
// one by one, and its own two ends, so that every jump stays short.
constexpr std::size_t kLeaf = 4;

// TreeSize is the length of the search over |count| numbers.
constexpr std::size_t TreeSize(std::size_t count) {
  if (count == 0) return 1;
  if (count <= kLeaf) return count + 2;
  return 1 + TreeSize(count / 2) + TreeSize(count - count / 2);
}

// A guarded call's block: its number's test, a load and a test for each
// rule, and its three ends.
constexpr std::size_t BlockSize(const GuardedCall& call) { return 1 + 2 * call.count + 3; }

template <std::size_t N>
constexpr std::size_t BlocksSize(const GuardedCall (&calls)[N]) {
  std::size_t size = 0;
  for (const GuardedCall& call : calls) size += BlockSize(call);
  return size;
}

// The head: the architecture, the numbers above the table, clone3.
constexpr std::size_t kHeadSize = 8;

// Program is a session's filter, and where the process's own id goes in it.
template <std::size_t Length>
struct Program {
  std::array<sock_filter, Length> code{};
  std::array<std::uint16_t, 16> patchAt{};
  std::array<ArgumentRule::Value, 16> patchWith{};
  std::size_t patches = 0;
};

template <std::size_t Length>
class Assembler {
 public:
  constexpr void Statement(std::uint16_t code, std::uint32_t k) { program_.code[at_++] = BPF_STMT(code, k); }
  constexpr void Load(std::uint32_t offset) { Statement(BPF_LD | BPF_W | BPF_ABS, offset); }
  constexpr void Return(std::uint32_t action) { Statement(BPF_RET | BPF_K, action); }
  // A jump to |ifTrue| or |ifFalse|, both instructions further on.
  constexpr void Jump(std::uint16_t test, std::uint32_t value, std::size_t ifTrue, std::size_t ifFalse) {
    program_.code[at_] = BPF_JUMP(BPF_JMP | test | BPF_K, value, Distance(ifTrue), Distance(ifFalse));
    ++at_;
  }
  constexpr void Patch(ArgumentRule::Value source) {
    program_.patchAt[program_.patches] = static_cast<std::uint16_t>(at_);
    program_.patchWith[program_.patches++] = source;
  }
  constexpr std::size_t At() const { return at_; }
  constexpr Program<Length> Done() const {
    if (at_ != Length) throw "the program's length is not what its layout says";
    return program_;
  }

 private:
  constexpr std::uint8_t Distance(std::size_t target) const {
    if (target <= at_ || target - at_ - 1 > 255) throw "a jump reaches at most 255 instructions ahead";
    return static_cast<std::uint8_t>(target - at_ - 1);
  }
  Program<Length> program_{};
  std::size_t at_ = 0;
};

// Block writes |call|'s block: it ends in one of its own returns whenever
// the number is |call|'s, and leaves the number loaded for the next when
// not.
template <std::size_t L>
constexpr void Block(Assembler<L>& a, const GuardedCall& call) {
  const std::size_t end = a.At() + BlockSize(call);
  const std::size_t allowAt = end - 2;
  const std::size_t refuseAt = end - 1;
  a.Jump(BPF_JEQ, static_cast<std::uint32_t>(call.number), a.At() + 1, end);
  for (std::size_t i = 0; i < call.count; ++i) {
    const ArgumentRule& rule = call.rules[i];
    a.Load(ArgumentOffset(rule.index));
    if (rule.source != ArgumentRule::kLiteral) a.Patch(rule.source);
    a.Jump(rule.test == ArgumentRule::kEquals ? BPF_JEQ : BPF_JSET, rule.value,
           rule.allow ? allowAt : refuseAt, a.At() + 1);
  }
  a.Return(call.otherwise ? kAllow : kRefuse);
  a.Return(kAllow);
  a.Return(kRefuse);
}

template <std::size_t L, std::size_t G>
constexpr void Blocks(Assembler<L>& a, const GuardedCall (&calls)[G]) {
  for (const GuardedCall& call : calls) Block(a, call);
}

// Search writes the search of the numbers sorted[first, first + count):
// each ends refused when the number is among them, allowed when not.
template <std::size_t L, std::size_t N>
constexpr void Search(Assembler<L>& a, const std::array<std::uint32_t, N>& sorted, std::size_t first,
                      std::size_t count) {
  if (count == 0) {
    a.Return(kAllow);
    return;
  }
  if (count <= kLeaf) {
    const std::size_t refuseAt = a.At() + count + 1;
    for (std::size_t i = 0; i < count; ++i) a.Jump(BPF_JEQ, sorted[first + i], refuseAt, a.At() + 1);
    a.Return(kAllow);
    a.Return(kRefuse);
    return;
  }
  const std::size_t below = count / 2;
  a.Jump(BPF_JGE, sorted[first + below], a.At() + 1 + TreeSize(below), a.At() + 1);
  Search(a, sorted, first, below);
  Search(a, sorted, first + below, count - below);
}

// Build gives the program: the head, the blocks of |guarded| in order, then
// the search of |denied|.
template <std::size_t Length, std::size_t N, std::size_t... G>
constexpr Program<Length> Build(const std::array<std::uint32_t, N>& denied, const GuardedCall (&... guarded)[G]) {
  Assembler<Length> a;
  a.Load(kArchOffset);
  a.Jump(BPF_JEQ, kArchitecture, 3, 2);
  a.Return(kNoSuchCall);
  a.Load(kNumberOffset);
  // Numbers above the table, those of x32 among them.
  a.Jump(BPF_JGT, kNewestCall, 5, 6);
  a.Return(kNoSuchCall);
  // clone3's flags sit in memory a filter cannot read: libc falls back to clone.
  a.Jump(BPF_JEQ, __NR_clone3, 7, 8);
  a.Return(kNoSuchCall);
  Block(a, kClone);
  (Blocks(a, guarded), ...);
  Search(a, denied, 0, N);
  return a.Done();
}

template <std::size_t N, std::size_t... G>
constexpr std::size_t LengthOf(const GuardedCall (&... guarded)[G]) {
  return kHeadSize + BlockSize(kClone) + (BlocksSize(guarded) + ... + 0) + TreeSize(N);
}

constexpr auto kProgram =
    Build<LengthOf<kSortedDenied.size()>(kGuardedCalls)>(kSortedDenied, kGuardedCalls);
constexpr auto kRemainderProgram = Build<LengthOf<kSortedSetupCalls.size()>()>(kSortedSetupCalls);
constexpr auto kOwnProgram = Build<LengthOf<kSortedDenied.size()>(kGuardedCalls, kTargetedCalls)>(
    kSortedDenied, kGuardedCalls, kTargetedCalls);
static_assert(kProgram.patches == 0 && kOwnProgram.patches <= kOwnProgram.patchAt.size());

template <std::size_t L>
bool Install(const std::array<sock_filter, L>& code) {
  const sock_fprog program{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// The filter of a process without a PID namespace, naming |pid|, on the
// caller's stack.
template <std::size_t L>
std::array<sock_filter, L> Naming(const Program<L>& program, pid_t pid) {
  std::array<sock_filter, L> code = program.code;
  for (std::size_t i = 0; i < program.patches; ++i) {
    const auto own = static_cast<std::uint32_t>(pid);
    code[program.patchAt[i]].k = program.patchWith[i] == ArgumentRule::kOwnPid ? own : 0U - own;
  }
  return code;
}

}  // namespace

std::span<const sock_filter> SessionFilterProgram() { return kProgram.code; }

std::span<const sock_filter> SessionRemainderProgram() { return kRemainderProgram.code; }

std::vector<sock_filter> SessionFilterProgramWithoutNamespaces(pid_t pid) {
  const auto code = Naming(kOwnProgram, pid);
  return {code.begin(), code.end()};
}

bool InstallSessionFilter() { return Install(kProgram.code); }

bool InstallSessionRemainderFilter() { return Install(kRemainderProgram.code); }

bool InstallSessionFilterWithoutNamespaces() {
  return Install(Naming(kOwnProgram, static_cast<pid_t>(syscall(SYS_getpid))));
}

}  // namespace rcbc::serve::sandbox
