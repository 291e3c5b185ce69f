#include "serve/sandbox/filters/session_filter.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "serve/sandbox/filters/arch.h"
#include "serve/sandbox/filters/chain.h"
#include "serve/sandbox/filters/front_filters.h"
#include "serve/sandbox/filters/groups.h"
#include "serve/sandbox/filters/policies.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr std::uint32_t kIoprioWhoProcess = 1;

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
      case BPF_JMP | BPF_JGT | BPF_K:
        pc += accumulator > insn.k ? insn.jt : insn.jf;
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

// Whether the session's policy refuses every use of |number|.
bool Denied(std::uint32_t number) {
  bool denied = false;
  ForEachRow(policies::kSession, [&](const Row& row, Action action) {
    denied = denied || (row.number == number && row.test == Row::kAny && action == Action::kRefuse);
  });
  return denied;
}

// Whether |policy| tests an argument of |number|.
bool Guarded(std::uint32_t number, const Policy& policy) {
  bool guarded = false;
  ForEachRow(policy, [&](const Row& row, Action) {
    guarded = guarded || (row.number == number && row.test != Row::kAny);
  });
  return guarded;
}

// Every number up to well past the last call, each against the rules of
// session_filter.h: the search must find exactly the denylist's rows, and
// every number the table does not know, x32's among them, has no such call.
TEST(SessionFilterTest, RefusesExactlyTheDenylistAndKnowsNoCallPastTheTable) {
  for (std::uint32_t number = 0; number < 2048; ++number) {
    if (number == __NR_clone || number == __NR_clone3 || Guarded(number, policies::kSession)) continue;
    const std::uint32_t expected = number > kNewestCall ? kNoSuchCall : Denied(number) ? kRefuse : kAllow;
    EXPECT_EQ(Verdict(Call(number)), expected) << "call " << number;
  }
  for (const std::uint32_t number : {0x3fffffffU, 0x40000000U, 0x40000000U | __NR_getpid, 0xffffffffU}) {
    EXPECT_EQ(Verdict(Call(number)), kNoSuchCall) << "call " << number;
  }
  // The table's last call is still a call, and the first newer one is not.
  EXPECT_EQ(Verdict(Call(kNewestCall)), kAllow);
  EXPECT_EQ(Verdict(Call(kNewestCall + 1)), kNoSuchCall);
}

seccomp_data Call2(std::uint32_t number, std::uint64_t first, std::uint64_t second) {
  seccomp_data call = Call(number, first);
  call.args[1] = second;
  return call;
}

TEST(SessionFilterTest, GuardedCallsAreAllowedInTheirHarmlessUsesOnly) {
  const struct {
    seccomp_data call;
    std::uint32_t expected;
  } cases[] = {
      {Call(__NR_personality, 0xffffffff), kAllow},
      {Call(__NR_personality, 0), kAllow},
      {Call(__NR_personality, 0x0400000), kRefuse},  // READ_IMPLIES_EXEC
      {Call(__NR_personality, 0x0040000), kRefuse},  // ADDR_NO_RANDOMIZE
      {Call(__NR_personality, 0x0008), kRefuse},     // PER_LINUX32
      {Call2(__NR_fcntl, 5, F_SETPIPE_SZ), kRefuse},
      {Call2(__NR_fcntl, 5, F_GETPIPE_SZ), kAllow},
      {Call2(__NR_fcntl, 5, F_SETFL), kAllow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verdict(c.call), c.expected) << c.call.nr << " " << c.call.args[0] << " " << c.call.args[1];
  }
}

// Without a PID namespace, a session may name no process but its own.
TEST(SessionFilterTest, WithoutNamespacesCallsNameTheSessionsOwnProcessOnly) {
  constexpr std::uint32_t kPid = 4242;
  const std::vector<sock_filter> program = SessionFilterProgramWithoutNamespaces(kPid);
  const std::uint64_t group = static_cast<std::uint32_t>(-static_cast<std::int32_t>(kPid));
  const struct {
    seccomp_data call;
    std::uint32_t expected;
  } cases[] = {
      {Call(__NR_kill, kPid), kAllow},
      {Call(__NR_kill, 0), kAllow},
      {Call(__NR_kill, group), kAllow},
      {Call(__NR_kill, 0xffffffff), kRefuse},  // -1: every process it may signal
      {Call(__NR_kill, kPid + 1), kRefuse},
      {Call(__NR_kill, 1), kRefuse},
      // Only the low word is the pid the kernel reads.
      {Call(__NR_kill, (std::uint64_t{1} << 32) | 1), kRefuse},
      {Call(__NR_kill, (std::uint64_t{1} << 32) | kPid), kAllow},
      {Call(__NR_tkill, kPid), kAllow},
      {Call(__NR_tkill, kPid - 1), kRefuse},
      {Call2(__NR_tgkill, kPid, kPid), kAllow},
      {Call2(__NR_tgkill, kPid + 1, kPid + 1), kRefuse},
      {Call(__NR_rt_sigqueueinfo, kPid), kAllow},
      {Call(__NR_rt_sigqueueinfo, 1), kRefuse},
      {Call(__NR_rt_tgsigqueueinfo, 1), kRefuse},
      {Call(__NR_pidfd_open, kPid), kAllow},
      {Call(__NR_pidfd_open, 1), kRefuse},
      {Call(__NR_pidfd_send_signal, 3), kRefuse},
      {Call2(__NR_setpriority, PRIO_PROCESS, 0), kAllow},
      {Call2(__NR_setpriority, PRIO_PROCESS, kPid), kAllow},
      {Call2(__NR_setpriority, PRIO_PGRP, kPid), kAllow},
      {Call2(__NR_setpriority, PRIO_PROCESS, 1), kRefuse},
      {Call2(__NR_setpriority, PRIO_USER, 0), kRefuse},  // every process of its uid
      {Call2(__NR_setpriority, PRIO_USER, 65534), kRefuse},
      {Call2(__NR_ioprio_set, kIoprioWhoUser, 0), kRefuse},
      {Call2(__NR_ioprio_set, kIoprioWhoProcess, 0), kAllow},
      {Call2(__NR_ioprio_set, kIoprioWhoProcess, 1), kRefuse},
      {Call(__NR_sched_setaffinity, 0), kAllow},
      {Call(__NR_sched_setaffinity, 1), kRefuse},
      {Call(__NR_sched_setscheduler, 1), kRefuse},
      {Call(__NR_sched_setparam, 1), kRefuse},
      {Call(__NR_sched_setattr, 1), kRefuse},
      {Call(__NR_prlimit64, 0), kAllow},
      {Call(__NR_prlimit64, kPid), kAllow},
      {Call(__NR_prlimit64, 1), kRefuse},
      {Call(__NR_process_mrelease, 3), kRefuse},
      {Call(__NR_ptrace, 16), kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunProgram(program, c.call), c.expected)
        << c.call.nr << " " << c.call.args[0] << " " << c.call.args[1];
  }
  // And everything else as with namespaces.
  for (const seccomp_data& call : {Call(__NR_getpid), Call(kNewestCall + 1), Call(__NR_vmsplice),
                                   Call(__NR_personality, 8), Call(__NR_clone, CLONE_NEWUSER)}) {
    EXPECT_EQ(RunProgram(program, call), Verdict(call)) << call.nr;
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
  for (const std::uint64_t persona : {0x0U, 0x8U, 0xffffffffU, 0x0400000U}) {
    calls.push_back(Call(__NR_personality, persona));
  }
  for (const int command : {F_SETPIPE_SZ, F_GETPIPE_SZ, F_SETFL}) {
    seccomp_data call = Call(__NR_fcntl, 0);
    call.args[1] = static_cast<unsigned>(command);
    calls.push_back(call);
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

// Without namespaces, the server's filter and the session's remainder,
// for every call and for those that name a process.
TEST(SessionFilterTest, TheSpawningServersFilterAndTheOwnRemainderRefuseWhatTheWholeOwnFilterDoes) {
  constexpr std::uint32_t kPid = 777;
  const std::vector<sock_filter> server = SpawningServerFilterProgram();
  const std::vector<sock_filter> remainder = SessionRemainderProgramWithoutNamespaces(kPid);
  const std::vector<sock_filter> whole = SessionFilterProgramWithoutNamespaces(kPid);
  std::vector<seccomp_data> calls = EveryKindOfCall();
  for (const Row& call : groups::kSignalsAndPrioritiesOfOthersRows) {
    for (const std::uint64_t target : {std::uint64_t{0}, std::uint64_t{kPid}, std::uint64_t{1},
                                       std::uint64_t{0xffffffff}, std::uint64_t{0U - kPid}}) {
      for (const std::uint64_t which : {std::uint64_t{0}, std::uint64_t{PRIO_USER}, std::uint64_t{kIoprioWhoUser}}) {
        seccomp_data named = Call(static_cast<std::uint32_t>(call.number), target);
        named.args[1] = target;
        if (which != 0) named.args[0] = which;
        calls.push_back(named);
      }
    }
  }
  const auto action = [](std::uint32_t verdict) { return static_cast<std::int32_t>(verdict & SECCOMP_RET_ACTION_FULL); };
  for (const seccomp_data& call : calls) {
    const std::uint32_t outer = RunProgram(server, call);
    const std::uint32_t inner = RunProgram(remainder, call);
    EXPECT_EQ(action(inner) <= action(outer) ? inner : outer, RunProgram(whole, call))
        << "call " << call.nr << " arch " << call.arch << " args " << call.args[0] << " " << call.args[1];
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

// Said gives what |policy| says |call| gets, read straight from its groups:
// the first row whose number and test hold (an argument's low word, its own
// id being |pid|), else the policy's otherwise; its foreign answer for
// another architecture's calls and numbers above the table.
std::uint32_t Said(const Policy& policy, const seccomp_data& call, std::uint32_t pid) {
  if (call.arch != kNative || static_cast<std::uint32_t>(call.nr) > kNewestCall) {
    return ReturnOf(policy.foreign);
  }
  std::optional<Action> said;
  ForEachRow(policy, [&](const Row& row, Action action) {
    if (said || row.number != call.nr) return;
    const std::uint64_t argument = call.args[row.index];
    const auto low = static_cast<std::uint32_t>(argument);
    const std::uint32_t value = row.operand == Row::kOwnPid     ? pid
                                : row.operand == Row::kOwnGroup ? 0U - pid
                                                                : row.value;
    const bool holds = row.test == Row::kAny || (row.test == Row::kEquals && low == value) ||
                       (row.test == Row::kNoBitsOf && (low & value) == 0) ||
                       (row.test == Row::kAnyBitOf && (low & value) != 0) ||
                       (row.test == Row::kEqualsWide && argument == (std::uint64_t{row.high} << 32 | value));
    if (holds) said = action;
  });
  return ReturnOf(said.value_or(policy.otherwise));
}

// For every policy, every row of every group it decides about: the call as
// the row picks it, and as it does not, answer in the compiled program as
// the policy says; so does every call number with no argument set.
TEST(FilterPoliciesTest, EveryGroupsMembersAnswerAsTheirPolicySays) {
  constexpr std::uint32_t kPid = 4242;
  const SpawnerFilterKey key{true, 0x0123456789abcdef};
  const Row keyRow[] = {Gives({__NR_clone, Row::kEqualsWide, kCloneKeyArgument, 0x89abcdef, Action::kByRow,
                               Row::kLiteral, 0x01234567},
                              Action::kAllow)};
  const Group clones{"spawner-clones", "the test's key", keyRow};
  std::vector<Decision> keyed{{&clones, Action::kAllow}};
  keyed.insert(keyed.end(), std::begin(policies::kSessionDecisions), std::end(policies::kSessionDecisions));
  const Policy keyedSpawner{keyed, Action::kAllow, Action::kNoSuchCall};
  const struct {
    const char* name;
    const Policy& policy;
    std::vector<sock_filter> program;
  } compiled[] = {
      {"session", policies::kSession, {SessionFilterProgram().begin(), SessionFilterProgram().end()}},
      {"session without namespaces", policies::kSessionWithoutNamespaces,
       SessionFilterProgramWithoutNamespaces(kPid)},
      {"spawner", policies::kSpawner, SpawnerFilterProgram({})},
      {"keyed spawner", keyedSpawner, SpawnerFilterProgram(key)},
      {"spawning server", policies::kSpawningServer, SpawningServerFilterProgram()},
      {"supervisor", policies::kSupervisor, BuildFilter(policies::kSupervisor)},
      {"server", policies::kServer, BuildFilter(policies::kServer)},
  };
  for (const auto& c : compiled) {
    ASSERT_FALSE(c.program.empty()) << c.name;
    for (const Decision& decision : c.policy.decisions) {
      for (const Row& row : decision.group->rows) {
        seccomp_data picked = Call(static_cast<std::uint32_t>(row.number));
        const std::uint32_t value = row.operand == Row::kOwnPid    ? kPid
                                    : row.operand == Row::kOwnGroup ? 0U - kPid
                                                                    : row.value;
        picked.args[row.index] = row.test == Row::kNoBitsOf ? 0 : std::uint64_t{row.high} << 32 | value;
        seccomp_data other = picked;
        other.args[row.index] = row.test == Row::kNoBitsOf ? value : ~picked.args[row.index];
        for (const seccomp_data& call : {picked, other}) {
          EXPECT_EQ(RunProgram(c.program, call), Said(c.policy, call, kPid))
              << c.name << ": " << decision.group->name << ", call " << call.nr << " argument " << row.index
              << " = " << std::hex << call.args[row.index];
        }
      }
    }
    for (std::uint32_t number = 0; number <= kNewestCall + 8; ++number) {
      EXPECT_EQ(RunProgram(c.program, Call(number)), Said(c.policy, Call(number), kPid))
          << c.name << ": call " << number;
    }
  }
}

}  // namespace
}  // namespace rcbc::serve::sandbox
