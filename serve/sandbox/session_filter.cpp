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
#include "serve/sandbox/front_filters.h"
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

// clone, refused with any namespace flag; its flags are its first
// argument's low word.
constexpr GuardedCall kClone[] = {
    {__NR_clone, {{0, ArgumentRule::kAnyBitOf, kNamespaceFlags, false}}, 1, true, "new namespaces"}};

// One number the search below finds: refused whole where |guard| is null,
// decided by its guard's rules otherwise.
struct Entry {
  std::uint32_t number;
  const GuardedCall* guard;
};

// Entries gives the numbers of |denied| and of every guarded call of
// |guarded|, in order.
template <std::size_t D, std::size_t... G>
constexpr auto Entries(const std::array<long, D>& denied, const GuardedCall (&... guarded)[G]) {
  std::array<Entry, D + (G + ... + 0)> entries{};
  std::size_t at = 0;
  for (const long number : denied) entries[at++] = {static_cast<std::uint32_t>(number), nullptr};
  (
      [&](const auto& calls) {
        for (const GuardedCall& call : calls) entries[at++] = {static_cast<std::uint32_t>(call.number), &call};
      }(guarded),
      ...);
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.number < y.number; });
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].number == entries[i - 1].number) throw "a call has two rows";
  }
  if (entries.back().number > kNewestCall) throw "a call is newer than the table";
  return entries;
}

constexpr auto DeniedNumbers() {
  std::array<long, std::size(kDeniedCalls)> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = kDeniedCalls[i].number;
  return numbers;
}
constexpr auto kDenied = DeniedNumbers();

// The numbers are searched as a binary tree of comparisons rather than one
// comparison after another. Not for the calls themselves, which JIT-compiled
// code checks quickly either way, but for attaching the filter: the kernel
// runs the program once for every system call number (and each of the
// architecture's numberings) to learn which calls it always allows, with
// interrupts off, and a chain of some 80 comparisons made that about
// 0.3 ms of each session's init. A leaf holds up to kLeaf numbers, compared
// one by one, its own two ends, and the rules of the guarded calls among
// them, so that every jump stays short.
constexpr std::size_t kLeaf = 4;

// A guarded call's rules: a load and a test each, then its three ends.
constexpr std::size_t RulesSize(const GuardedCall& call) { return 2 * call.count + 3; }

template <std::size_t N>
constexpr std::size_t TreeSize(const std::array<Entry, N>& entries, std::size_t first, std::size_t count) {
  if (count == 0) return 1;
  if (count <= kLeaf) {
    std::size_t size = count + 2;
    for (std::size_t i = first; i < first + count; ++i) {
      if (entries[i].guard != nullptr) size += RulesSize(*entries[i].guard);
    }
    return size;
  }
  return 1 + TreeSize(entries, first, count / 2) + TreeSize(entries, first + count / 2, count - count / 2);
}

// The head: the architecture, the numbers above the table, clone3.
constexpr std::size_t kHeadSize = 8;

template <std::size_t N>
constexpr std::size_t LengthOf(const std::array<Entry, N>& entries) {
  return kHeadSize + TreeSize(entries, 0, N);
}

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
  // The next instruction's value is the process's own id, or its negation.
  constexpr void Patch(ArgumentRule::Value source) {
    if (program_.patches == program_.patchAt.size()) throw "too many rules name the process";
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

// Rules writes |call|'s rules, each ending in one of their own returns.
template <std::size_t L>
constexpr void Rules(Assembler<L>& a, const GuardedCall& call) {
  const std::size_t end = a.At() + RulesSize(call);
  const std::size_t allowAt = end - 2;
  const std::size_t refuseAt = end - 1;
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

// Search writes the search of entries[first, first + count): each number
// among them ends refused or at its guard's rules, any other allowed.
template <std::size_t L, std::size_t N>
constexpr void Search(Assembler<L>& a, const std::array<Entry, N>& entries, std::size_t first,
                      std::size_t count) {
  if (count == 0) {
    a.Return(kAllow);
    return;
  }
  if (count <= kLeaf) {
    const std::size_t refuseAt = a.At() + count + 1;
    std::size_t rulesAt = refuseAt + 1;
    for (std::size_t i = first; i < first + count; ++i) {
      const GuardedCall* guard = entries[i].guard;
      a.Jump(BPF_JEQ, entries[i].number, guard != nullptr ? rulesAt : refuseAt, a.At() + 1);
      if (guard != nullptr) rulesAt += RulesSize(*guard);
    }
    a.Return(kAllow);
    a.Return(kRefuse);
    for (std::size_t i = first; i < first + count; ++i) {
      if (entries[i].guard != nullptr) Rules(a, *entries[i].guard);
    }
    return;
  }
  const std::size_t below = count / 2;
  a.Jump(BPF_JGE, entries[first + below].number, a.At() + 1 + TreeSize(entries, first, below), a.At() + 1);
  Search(a, entries, first, below);
  Search(a, entries, first + below, count - below);
}

// Build gives the program: the head, then the search of |entries|.
template <std::size_t Length, std::size_t N>
constexpr Program<Length> Build(const std::array<Entry, N>& entries) {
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
  Search(a, entries, 0, N);
  return a.Done();
}

// The whole filter; the remainder, where the spawner's refuses the rest
// (session_filter.h); the whole filter naming the process's own id, and
// its remainder where the spawning server's filter refuses the rest.
constexpr auto kEntries = Entries(kDenied, kGuardedCalls, kClone);
constexpr auto kRemainderEntries = Entries(std::to_array(kInitSetupCalls), kClone);
constexpr auto kOwnEntries = Entries(kDenied, kGuardedCalls, kTargetedCalls, kClone);
constexpr auto kOwnRemainderEntries = Entries(std::to_array(kServerSessionCalls), kTargetedCalls, kClone);
constexpr auto kProgram = Build<LengthOf(kEntries)>(kEntries);
constexpr auto kRemainderProgram = Build<LengthOf(kRemainderEntries)>(kRemainderEntries);
constexpr auto kOwnProgram = Build<LengthOf(kOwnEntries)>(kOwnEntries);
constexpr auto kOwnRemainderProgram = Build<LengthOf(kOwnRemainderEntries)>(kOwnRemainderEntries);
static_assert(kProgram.patches == 0 && kRemainderProgram.patches == 0);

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

std::vector<sock_filter> SessionRemainderProgramWithoutNamespaces(pid_t pid) {
  const auto code = Naming(kOwnRemainderProgram, pid);
  return {code.begin(), code.end()};
}

bool InstallSessionFilter() { return Install(kProgram.code); }

bool InstallSessionRemainderFilter() { return Install(kRemainderProgram.code); }

bool InstallSessionFilterWithoutNamespaces() {
  const auto pid = static_cast<pid_t>(syscall(SYS_getpid));
  return kFrontFiltersBuiltIn ? Install(Naming(kOwnRemainderProgram, pid)) : Install(Naming(kOwnProgram, pid));
}

}  // namespace rcbc::serve::sandbox
