#include "serve/sandbox/filters/chain.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "serve/sandbox/filters/arch.h"

namespace rcbc::serve::sandbox {
namespace {

constexpr std::uint32_t ArgumentOffset(unsigned index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
}

sock_filter Load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
sock_filter Return(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
sock_filter Jump(std::uint16_t test, std::uint32_t value, std::size_t ifTrue, std::size_t ifFalse) {
  return BPF_JUMP(BPF_JMP | test | BPF_K, value, static_cast<std::uint8_t>(ifTrue),
                  static_cast<std::uint8_t>(ifFalse));
}

// A row without a test is one comparison; with one, the comparison, the
// argument's load, its test and the number's load again for the next row;
// a wide test folds both halves into one word first (below).
std::size_t RowLength(const Row& row) {
  if (row.test == Row::kAny) return 1;
  return row.test == Row::kEqualsWide ? 10 : 4;
}

}  // namespace

std::vector<sock_filter> BuildFilter(const Policy& policy) {
  // Layout: the head, the rows, the default, then one return for each row
  // (a jump reaches at most 255 instructions ahead, so each row's return is
  // counted from the end of the rows).
  constexpr std::size_t kHead = 4;
  std::size_t rowsEnd = kHead;
  std::size_t rows = 0;
  bool named = false;
  ForEachRow(policy, [&](const Row& row, Action) {
    rowsEnd += RowLength(row);
    ++rows;
    named = named || row.operand != Row::kLiteral;
  });
  if (named) return {};
  const std::size_t foreignAt = rowsEnd + 1;
  const std::size_t firstReturn = foreignAt + 1;

  // Its final size at once, and no other copy of the rows: a buffer left
  // behind by growing would keep what a row holds (a key: front_filters.h)
  // where no wipe finds it.
  std::vector<sock_filter> program;
  program.reserve(firstReturn + rows);
  bool tooFar = false;
  const auto from = [&program, &tooFar](std::size_t target) {
    const std::size_t distance = target - program.size() - 1;
    tooFar = tooFar || distance > 255;
    return distance;
  };
  program.push_back(Load(offsetof(seccomp_data, arch)));
  program.push_back(Jump(BPF_JEQ, kArchitecture, 0, from(foreignAt)));
  program.push_back(Load(offsetof(seccomp_data, nr)));
  // Numbers above the table, x32's among them.
  program.push_back(Jump(BPF_JGT, kNewestCall, from(foreignAt), 0));
  std::size_t returnAt = firstReturn;
  ForEachRow(policy, [&](const Row& row, Action) {
    const auto number = static_cast<std::uint32_t>(row.number);
    switch (row.test) {
      case Row::kAny:
        program.push_back(Jump(BPF_JEQ, number, from(returnAt), 0));
        break;
      case Row::kEqualsWide:
        // Each half XORed with the value's, the two ORed together, one
        // comparison with 0: as long whatever half differs, so that no time
        // tells a guess with one half right.
        program.push_back(Jump(BPF_JEQ, number, 0, 9));
        program.push_back(Load(ArgumentOffset(row.index)));
        program.push_back(BPF_STMT(BPF_ALU | BPF_XOR | BPF_K, row.value));
        program.push_back(BPF_STMT(BPF_ST, 0));
        program.push_back(Load(ArgumentOffset(row.index) + 4));
        program.push_back(BPF_STMT(BPF_ALU | BPF_XOR | BPF_K, row.high));
        program.push_back(BPF_STMT(BPF_LDX | BPF_W | BPF_MEM, 0));
        program.push_back(BPF_STMT(BPF_ALU | BPF_OR | BPF_X, 0));
        program.push_back(Jump(BPF_JEQ, 0, from(returnAt), 0));
        program.push_back(Load(offsetof(seccomp_data, nr)));
        break;
      default:
        program.push_back(Jump(BPF_JEQ, number, 0, 3));
        program.push_back(Load(ArgumentOffset(row.index)));
        if (row.test == Row::kEquals) {
          program.push_back(Jump(BPF_JEQ, row.value, from(returnAt), 0));
        } else if (row.test == Row::kNoBitsOf) {
          program.push_back(Jump(BPF_JSET, row.value, 0, from(returnAt)));
        } else {  // kAnyBitOf
          program.push_back(Jump(BPF_JSET, row.value, from(returnAt), 0));
        }
        program.push_back(Load(offsetof(seccomp_data, nr)));
        break;
    }
    ++returnAt;
  });
  program.push_back(Return(ReturnOf(policy.otherwise)));
  program.push_back(Return(ReturnOf(policy.foreign)));
  ForEachRow(policy, [&program](const Row&, Action action) { program.push_back(Return(ReturnOf(action))); });
  if (tooFar) program.clear();
  return program;
}

bool InstallFilter(const Policy& policy, bool allThreads, std::string& problem) {
  std::vector<sock_filter> program = BuildFilter(policy);
  if (program.empty()) {
    problem = "cannot install the front's system-call filter: its policy is too long for a jump";
    return false;
  }
  const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  const bool installed = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                 allThreads ? SECCOMP_FILTER_FLAG_TSYNC : 0, &fprog) == 0;
  const int error = errno;
  explicit_bzero(program.data(), program.size() * sizeof(sock_filter));
  if (!installed) {
    problem = std::string("cannot install the front's system-call filter: ") + std::strerror(error);
    return false;
  }
  return true;
}

}  // namespace rcbc::serve::sandbox
