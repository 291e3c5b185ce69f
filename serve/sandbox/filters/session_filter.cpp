#include "serve/sandbox/filters/session_filter.h"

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

#include "serve/sandbox/filters/arch.h"
#include "serve/sandbox/filters/front_filters.h"
#include "serve/sandbox/filters/groups.h"
#include "serve/sandbox/filters/policies.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);

constexpr std::uint32_t ArgumentOffset(unsigned index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;

// A row a policy writes, and what the uses it picks get.
struct Flat {
  Row row;
  Action action;
};

constexpr std::size_t CountRows(const Policy& policy) {
  std::size_t count = 0;
  ForEachRow(policy, [&count](const Row&, Action) { ++count; });
  return count;
}

// AllRows gives every row |policy| writes, in order.
template <std::size_t N>
constexpr std::array<Flat, N> AllRows(const Policy& policy) {
  std::array<Flat, N> rows{};
  std::size_t at = 0;
  ForEachRow(policy, [&](const Row& row, Action action) { rows[at++] = {row, action}; });
  return rows;
}

constexpr bool Same(const Flat& x, const Flat& y) {
  return x.action == y.action && x.row.test == y.row.test && x.row.index == y.row.index &&
         x.row.value == y.row.value && x.row.operand == y.row.operand && x.row.high == y.row.high;
}

// SameRows tells whether |outer| has the same rows for |number| as |rows|,
// in the same order, with the same actions.
template <std::size_t N, std::size_t M>
constexpr bool SameRows(const std::array<Flat, N>& rows, const std::array<Flat, M>& outer, long number) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;; ++i, ++j) {
    while (i < N && rows[i].row.number != number) ++i;
    while (j < M && outer[j].row.number != number) ++j;
    if (i == N || j == M) return i == N && j == M;
    if (!Same(rows[i], outer[j])) return false;
  }
}

// The rows of |rows| that |outer|, a filter the process already has, does
// not write the same. The kernel answers with the stricter of two filters,
// so the two together answer what |rows| alone would, as long as |outer| is
// no stricter for any call it leaves here (session_filter_test.cpp checks
// every call).
template <std::size_t N, std::size_t M>
constexpr std::size_t CountLeft(const std::array<Flat, N>& rows, const std::array<Flat, M>& outer) {
  std::size_t count = 0;
  for (const Flat& flat : rows) {
    if (!SameRows(rows, outer, flat.row.number)) ++count;
  }
  return count;
}

template <std::size_t K, std::size_t N, std::size_t M>
constexpr std::array<Flat, K> Left(const std::array<Flat, N>& rows, const std::array<Flat, M>& outer) {
  std::array<Flat, K> left{};
  std::size_t at = 0;
  for (const Flat& flat : rows) {
    if (!SameRows(rows, outer, flat.row.number)) left[at++] = flat;
  }
  return left;
}

// The rows of |policy|, less those |outer|, where there is one, writes the same.
template <const Policy& policy, const Policy* outer>
constexpr auto RowsLeft() {
  constexpr auto rows = AllRows<CountRows(policy)>(policy);
  if constexpr (outer == nullptr) {
    return rows;
  } else {
    constexpr auto theirs = AllRows<CountRows(*outer)>(*outer);
    return Left<CountLeft(rows, theirs)>(rows, theirs);
  }
}

// One number the search below finds, and its rows, rows[first, first + count).
// A number answered as missing is tested before the search, in the head.
struct Entry {
  std::uint32_t number;
  std::size_t first;
  std::size_t count;
};

// Whether a number's rows are one row answering ENOSYS for every use.
template <std::size_t N>
constexpr bool Missing(const std::array<Flat, N>& rows, std::size_t first, std::size_t count) {
  const bool missing = rows[first].action == Action::kNoSuchCall;
  if (missing && (count != 1 || rows[first].row.test != Row::kAny)) throw "only a whole call is missing";
  return missing;
}

template <std::size_t N>
constexpr std::size_t CountEntries(const std::array<Flat, N>& rows, bool missing) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < N;) {
    std::size_t end = i + 1;
    while (end < N && rows[end].row.number == rows[i].row.number) ++end;
    if (Missing(rows, i, end - i) == missing) ++count;
    i = end;
  }
  return count;
}

// Entries gives the numbers of |rows| (missing ones, or the others), each
// with its rows, in order of number.
template <std::size_t M, std::size_t N>
constexpr std::array<Entry, M> Entries(const std::array<Flat, N>& rows, bool missing) {
  std::array<Entry, M> entries{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < N;) {
    std::size_t end = i + 1;
    while (end < N && rows[end].row.number == rows[i].row.number) ++end;
    if (Missing(rows, i, end - i) == missing) {
      entries[at++] = {static_cast<std::uint32_t>(rows[i].row.number), i, end - i};
    }
    i = end;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.number < y.number; });
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].number == entries[i - 1].number) throw "a call's rows are not together";
  }
  if (!entries.empty() && entries.back().number > kNewestCall) throw "a call is newer than the table";
  return entries;
}

// Whether an entry is refused whole: one row, for every use.
template <std::size_t N>
constexpr bool RefusedWhole(const std::array<Flat, N>& rows, const Entry& entry) {
  return entry.count == 1 && rows[entry.first].row.test == Row::kAny &&
         rows[entry.first].action == Action::kRefuse;
}

// The rows of an entry that test an argument: all but a last one for every
// use, which decides what the others leave.
template <std::size_t N>
constexpr std::size_t Tests(const std::array<Flat, N>& rows, const Entry& entry) {
  const bool last = rows[entry.first + entry.count - 1].row.test == Row::kAny;
  for (std::size_t i = entry.first; i + 1 < entry.first + entry.count; ++i) {
    if (rows[i].row.test == Row::kAny) throw "a row for every use hides the rows after it";
  }
  return entry.count - (last ? 1 : 0);
}

// The numbers are searched as a binary tree of comparisons rather than one
// comparison after another. Not for the calls themselves, which JIT-compiled
// code checks quickly either way, but for attaching the filter: the kernel
// runs the program once for every system call number (and each of the
// architecture's numberings) to learn which calls it always allows, with
// interrupts off, and a chain of some 80 comparisons made that about
// 0.3 ms of each session's init. A leaf holds up to kLeaf numbers, compared
// one by one, its own two ends, and the tests of the calls among them that
// test an argument, so that every jump stays short.
constexpr std::size_t kLeaf = 4;

// A policy's rows (those another filter leaves), its numbers to search,
// and those answered as missing.
template <std::size_t R, std::size_t E, std::size_t M>
struct Tree {
  std::array<Flat, R> rows;
  std::array<Entry, E> entries;
  std::array<Entry, M> missing;
  Action otherwise;
  Action foreign;
};

// MakeTree gives |policy|'s tree, less what |outer| already decides the same.
template <const Policy& policy, const Policy* outer>
constexpr auto MakeTree() {
  constexpr auto rows = RowsLeft<policy, outer>();
  constexpr std::size_t kRows = rows.size();
  constexpr std::size_t kEntries = CountEntries(rows, false);
  constexpr std::size_t kMissing = CountEntries(rows, true);
  return Tree<kRows, kEntries, kMissing>{rows, Entries<kEntries>(rows, false), Entries<kMissing>(rows, true),
                                         policy.otherwise, policy.foreign};
}

// An entry's tests: a load and a test each, then its three ends.
template <class T>
constexpr std::size_t RulesSize(const T& tree, const Entry& entry) {
  return 2 * Tests(tree.rows, entry) + 3;
}

template <class T>
constexpr std::size_t TreeSize(const T& tree, std::size_t first, std::size_t count) {
  if (count == 0) return 1;
  if (count <= kLeaf) {
    std::size_t size = count + 2;
    for (std::size_t i = first; i < first + count; ++i) {
      if (!RefusedWhole(tree.rows, tree.entries[i])) size += RulesSize(tree, tree.entries[i]);
    }
    return size;
  }
  return 1 + TreeSize(tree, first, count / 2) + TreeSize(tree, first + count / 2, count - count / 2);
}

// The head: the architecture, the numbers above the table, then a test and
// a return for each number answered as missing.
template <class T>
constexpr std::size_t LengthOf(const T& tree) {
  return 6 + 2 * tree.missing.size() + TreeSize(tree, 0, tree.entries.size());
}

// Program is a session's filter, and where the process's own id goes in it.
template <std::size_t Length>
struct Program {
  std::array<sock_filter, Length> code{};
  std::array<std::uint16_t, 16> patchAt{};
  std::array<Row::Operand, 16> patchWith{};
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
  constexpr void Patch(Row::Operand operand) {
    if (program_.patches == program_.patchAt.size()) throw "too many rows name the process";
    program_.patchAt[program_.patches] = static_cast<std::uint16_t>(at_);
    program_.patchWith[program_.patches++] = operand;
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

// Rules writes |entry|'s tests, each ending in one of their own returns.
template <std::size_t L, class T>
constexpr void Rules(Assembler<L>& a, const T& tree, const Entry& entry) {
  const std::size_t tests = Tests(tree.rows, entry);
  const std::size_t end = a.At() + RulesSize(tree, entry);
  const std::size_t allowAt = end - 2;
  const std::size_t refuseAt = end - 1;
  for (std::size_t i = entry.first; i < entry.first + tests; ++i) {
    const Flat& flat = tree.rows[i];
    const Row& row = flat.row;
    if (flat.action != Action::kAllow && flat.action != Action::kRefuse) throw "a test allows or refuses";
    const std::size_t target = flat.action == Action::kAllow ? allowAt : refuseAt;
    a.Load(ArgumentOffset(row.index));
    if (row.operand != Row::kLiteral) a.Patch(row.operand);
    switch (row.test) {
      case Row::kEquals:
        a.Jump(BPF_JEQ, row.value, target, a.At() + 1);
        break;
      case Row::kAnyBitOf:
        a.Jump(BPF_JSET, row.value, target, a.At() + 1);
        break;
      case Row::kNoBitsOf:
        a.Jump(BPF_JSET, row.value, a.At() + 1, target);
        break;
      default:
        throw "a session's filter tests an argument's low word";
    }
  }
  const Action otherwise =
      tests < entry.count ? tree.rows[entry.first + entry.count - 1].action : tree.otherwise;
  a.Return(ReturnOf(otherwise));
  a.Return(kAllow);
  a.Return(kRefuse);
}

// Search writes the search of the tree's entries[first, first + count):
// each number among them ends refused or at its tests, any other where the
// policy says.
template <std::size_t L, class T>
constexpr void Search(Assembler<L>& a, const T& tree, std::size_t first, std::size_t count) {
  if (count == 0) {
    a.Return(ReturnOf(tree.otherwise));
    return;
  }
  if (count <= kLeaf) {
    const std::size_t refuseAt = a.At() + count + 1;
    std::size_t rulesAt = refuseAt + 1;
    for (std::size_t i = first; i < first + count; ++i) {
      const Entry& entry = tree.entries[i];
      const bool whole = RefusedWhole(tree.rows, entry);
      a.Jump(BPF_JEQ, entry.number, whole ? refuseAt : rulesAt, a.At() + 1);
      if (!whole) rulesAt += RulesSize(tree, entry);
    }
    a.Return(ReturnOf(tree.otherwise));
    a.Return(kRefuse);
    for (std::size_t i = first; i < first + count; ++i) {
      if (!RefusedWhole(tree.rows, tree.entries[i])) Rules(a, tree, tree.entries[i]);
    }
    return;
  }
  const std::size_t below = count / 2;
  a.Jump(BPF_JGE, tree.entries[first + below].number, a.At() + 1 + TreeSize(tree, first, below), a.At() + 1);
  Search(a, tree, first, below);
  Search(a, tree, first + below, count - below);
}

// Build gives the program: the head, then the search of the tree's entries.
template <std::size_t Length, class T>
constexpr Program<Length> Build(const T& tree) {
  Assembler<Length> a;
  a.Load(kArchOffset);
  a.Jump(BPF_JEQ, kArchitecture, 3, 2);
  a.Return(ReturnOf(tree.foreign));
  a.Load(kNumberOffset);
  // Numbers above the table, those of x32 among them.
  a.Jump(BPF_JGT, kNewestCall, 5, 6);
  a.Return(ReturnOf(tree.foreign));
  for (const Entry& entry : tree.missing) {
    a.Jump(BPF_JEQ, entry.number, a.At() + 1, a.At() + 2);
    a.Return(ReturnOf(Action::kNoSuchCall));
  }
  Search(a, tree, 0, tree.entries.size());
  return a.Done();
}

// The whole filter; the remainder, where the spawner's filter decides the
// rest (session_filter.h); the whole filter naming the process's own id,
// and its remainder where the spawning server's filter decides the rest.
constexpr auto kTree = MakeTree<policies::kSession, nullptr>();
constexpr auto kRemainderTree = MakeTree<policies::kSession, &policies::kSpawner>();
constexpr auto kOwnTree = MakeTree<policies::kSessionWithoutNamespaces, nullptr>();
constexpr auto kOwnRemainderTree = MakeTree<policies::kSessionWithoutNamespaces, &policies::kSpawningServer>();
constexpr auto kProgram = Build<LengthOf(kTree)>(kTree);
constexpr auto kRemainderProgram = Build<LengthOf(kRemainderTree)>(kRemainderTree);
constexpr auto kOwnProgram = Build<LengthOf(kOwnTree)>(kOwnTree);
constexpr auto kOwnRemainderProgram = Build<LengthOf(kOwnRemainderTree)>(kOwnRemainderTree);
static_assert(kProgram.patches == 0 && kRemainderProgram.patches == 0);

template <std::size_t L>
bool Install(const std::array<sock_filter, L>& code) {
  const sock_fprog program{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// The filter of a process without a PID namespace, naming |pid|, on the
// caller's stack.
template <std::size_t L>
std::array<sock_filter, L> Embedding(const Program<L>& program, pid_t pid) {
  std::array<sock_filter, L> code = program.code;
  for (std::size_t i = 0; i < program.patches; ++i) {
    const auto own = static_cast<std::uint32_t>(pid);
    code[program.patchAt[i]].k = program.patchWith[i] == Row::kOwnPid ? own : 0U - own;
  }
  return code;
}

}  // namespace

std::span<const sock_filter> SessionFilterProgram() { return kProgram.code; }

std::span<const sock_filter> SessionRemainderProgram() { return kRemainderProgram.code; }

std::vector<sock_filter> SessionFilterProgramWithoutNamespaces(pid_t pid) {
  const auto code = Embedding(kOwnProgram, pid);
  return {code.begin(), code.end()};
}

std::vector<sock_filter> SessionRemainderProgramWithoutNamespaces(pid_t pid) {
  const auto code = Embedding(kOwnRemainderProgram, pid);
  return {code.begin(), code.end()};
}

bool InstallSessionFilter() { return Install(kProgram.code); }

bool InstallSessionRemainderFilter() { return Install(kRemainderProgram.code); }

bool InstallSessionFilterWithoutNamespaces() {
  const auto pid = static_cast<pid_t>(syscall(SYS_getpid));
  // What the spawning server's inherited filter already refuses need not be
  // written again; before it is on (the start-up probe), the whole list.
  return SpawningServerFilterOn() ? Install(Embedding(kOwnRemainderProgram, pid))
                                  : Install(Embedding(kOwnProgram, pid));
}

}  // namespace rcbc::serve::sandbox
