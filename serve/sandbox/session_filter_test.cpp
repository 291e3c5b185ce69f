#include "serve/sandbox/session_filter.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "serve/sandbox/filter_arch.h"
#include "serve/sandbox/front_filters.h"
#include "serve/sandbox/session_denylist.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr std::uint32_t kNative = kArchitecture;

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;

// RunProgram gives what |program| returns for a call, as the kernel's classic BPF
// would: the few instructions a seccomp program may hold.
std::uint32_t RunProgram(std::span<const sock_filter> program, const seccomp_data& call) {
  std::uint32_t accumulator = 0;
  std::uint32_t index = 0;
  std::array<std::uint32_t, BPF_MEMWORDS> scratch{};
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& insn = program[pc];
    switch (insn.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (insn.k % 4 != 0 || insn.k + 4 > sizeof call) ADD_FAILURE() << "load at " << insn.k;
        std::memcpy(&accumulator, reinterpret_cast<const char*>(&call) + insn.k, 4);
        break;
      case BPF_ST:
        scratch.at(insn.k) = accumulator;
        break;
      case BPF_LDX | BPF_W | BPF_MEM:
        index = scratch.at(insn.k);
        break;
      case BPF_ALU | BPF_XOR | BPF_K:
        accumulator ^= insn.k;
        break;
      case BPF_ALU | BPF_OR | BPF_X:
        accumulator |= index;
        break;
      case BPF_RET | BPF_K:
        return insn.k;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += accumulator == insn.k ? insn.jt : insn.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += accumulator >= insn.k ? insn.jt : insn.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (accumulator & insn.k) != 0 ? insn.jt : insn.jf;
        break;
      default:
        ADD_FAILURE() << "instruction " << insn.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

// Verdict gives what the session's program returns for a call.
std::uint32_t Verdict(const seccomp_data& call) { return RunProgram(SessionFilterProgram(), call); }

seccomp_data Call(std::uint32_t number, std::uint64_t first = 0, std::uint32_t arch = kNative) {
  seccomp_data call{};
  call.nr = static_cast<int>(number);
  call.arch = arch;
  call.args[0] = first;
  return call;
}

bool Denied(std::uint32_t number) {
  return std::any_of(std::begin(kDeniedCalls), std::end(kDeniedCalls),
                     [number](const DeniedCall& row) { return row.number == number; });
}

// Every number up to well past the last call, each against the rules of
// session_filter.h: the search must find exactly the denylist's rows.
TEST(SessionFilterTest, RefusesExactlyTheDenylistAndAllowsEveryOtherCall) {
  for (std::uint32_t number = 0; number < 2048; ++number) {
    if (number == __NR_clone || number == __NR_clone3) continue;
    EXPECT_EQ(Verdict(Call(number)), Denied(number) ? kRefuse : kAllow) << "call " << number;
  }
  for (const std::uint32_t number : {0x3fffffffU, 0x40000000U, 0x40000000U | __NR_getpid, 0xffffffffU}) {
    EXPECT_EQ(Verdict(Call(number)), number >= 0x40000000U ? kNoSuchCall : kAllow) << "call " << number;
  }
}

TEST(SessionFilterTest, OtherArchitecturesAndClone3HaveNoSuchCall) {
  for (const std::uint32_t arch : std::initializer_list<std::uint32_t>{
           AUDIT_ARCH_I386, AUDIT_ARCH_AARCH64, AUDIT_ARCH_X86_64, 0U}) {
    if (arch == kNative) continue;
    EXPECT_EQ(Verdict(Call(__NR_getpid, 0, arch)), kNoSuchCall) << arch;
  }
  EXPECT_EQ(Verdict(Call(__NR_clone3)), kNoSuchCall);
}

TEST(SessionFilterTest, CloneIsRefusedWithAnyNamespaceFlagOnly) {
  const struct {
    std::uint64_t flags;
    std::uint32_t expected;
  } cases[] = {
      {SIGCHLD, kAllow},
      {CLONE_VM | CLONE_VFORK | SIGCHLD, kAllow},
      {CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FS | CLONE_FILES, kAllow},
      {CLONE_NEWUSER | SIGCHLD, kRefuse},
      {CLONE_NEWNET, kRefuse},
      {CLONE_NEWNS, kRefuse},
      {CLONE_NEWPID, kRefuse},
      {CLONE_NEWIPC, kRefuse},
      {CLONE_NEWUTS, kRefuse},
      {CLONE_NEWCGROUP, kRefuse},
      // Only the low word holds flags clone takes.
      {std::uint64_t{CLONE_NEWUSER} << 32, kAllow},
  };
  for (const auto& c : cases) EXPECT_EQ(Verdict(Call(__NR_clone, c.flags)), c.expected) << c.flags;
}

// Every call number up to well past the last call, numbers of no table, two
// other architectures, and clone with and without namespace flags.
std::vector<seccomp_data> EveryKindOfCall() {
  std::vector<seccomp_data> calls;
  for (std::uint32_t number = 0; number < 2048; ++number) calls.push_back(Call(number));
  for (const std::uint32_t number : {0x40000000U, 0x40000000U | __NR_getpid, 0xffffffffU}) {
    calls.push_back(Call(number));
  }
  for (const std::uint32_t arch : {std::uint32_t{AUDIT_ARCH_I386}, std::uint32_t{0}}) {
    calls.push_back(Call(__NR_getpid, 0, arch));
  }
  for (const std::uint64_t flags : {std::uint64_t{SIGCHLD}, std::uint64_t{CLONE_NEWUSER | SIGCHLD},
                                    std::uint64_t{CLONE_NEWNS}, std::uint64_t{CLONE_NEWNET}}) {
    calls.push_back(Call(__NR_clone, flags));
  }
  return calls;
}

// Where the spawner's filter is on, the init attaches only the remainder on
// top of it. The kernel answers with the most restrictive action of the two
// (the later filter's, between two errors): for every call, architecture and
// clone flag, that must be what the whole session filter answers.
TEST(SessionFilterTest, TheSpawnersFilterAndTheRemainderRefuseWhatTheWholeFilterDoes) {
  const std::vector<sock_filter> spawner = SpawnerFilterProgram({});
  const auto both = [&](const seccomp_data& call) {
    const std::uint32_t outer = RunProgram(spawner, call);
    const std::uint32_t inner = RunProgram(SessionRemainderProgram(), call);
    const auto action = [](std::uint32_t verdict) {
      return static_cast<std::int32_t>(verdict & SECCOMP_RET_ACTION_FULL);
    };
    return action(inner) <= action(outer) ? inner : outer;
  };
  for (const seccomp_data& call : EveryKindOfCall()) {
    EXPECT_EQ(both(call), Verdict(call)) << "call " << call.nr << " arch " << call.arch << " first "
                                         << call.args[0];
  }
}

// Where sessions have no cgroups, the spawner's filter alone is the whole
// session filter, but for a clone that carries its key, whole.
TEST(SessionFilterTest, TheKeyedSpawnersFilterAloneRefusesWhatTheWholeFilterDoesButItsOwnClones) {
  const SpawnerFilterKey key{true, 0x8badf00d5eed1e55};
  const std::vector<sock_filter> spawner = SpawnerFilterProgram(key);
  for (const seccomp_data& call : EveryKindOfCall()) {
    EXPECT_EQ(RunProgram(spawner, call), Verdict(call)) << "call " << call.nr << " arch " << call.arch
                                                         << " first " << call.args[0];
  }
  seccomp_data clone = Call(__NR_clone, CLONE_NEWUSER | CLONE_NEWPID | CLONE_PARENT | SIGCHLD);
  clone.args[kCloneKeyArgument] = key.key;
  EXPECT_EQ(RunProgram(spawner, clone), kAllow);
  const std::uint64_t halves = key.key & 0xffffffffU;
  for (const std::uint64_t wrong : {std::uint64_t{0}, key.key ^ 1, key.key ^ (std::uint64_t{1} << 32), halves,
                                    (key.key << 32) | (key.key >> 32)}) {
    clone.args[kCloneKeyArgument] = wrong;
    EXPECT_EQ(RunProgram(spawner, clone), kRefuse) << std::hex << wrong;
  }
}

}  // namespace
}  // namespace rcbc::serve::sandbox
