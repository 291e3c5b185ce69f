#ifndef RCBC_CHALLENGE_SYSCALL_ALLOWLIST_H_
#define RCBC_CHALLENGE_SYSCALL_ALLOWLIST_H_

// The system calls a running session may make, one row per call and
// condition, with the reason for each. Everything the service does with
// files, randomness and libcrypto's set-up is over before the filter goes on;
// libc's allocator, the game's reads and writes, the socket's close, an
// abort, and the exit remain. Any other call kills the process with SIGSYS.
//
// A row names the call as the kernel's tables do and says on which
// architectures it applies: libc reaches different calls on each (arm64 has
// no poll, for one). A call missing on one architecture gets a row guarded
// for the others, never a silent skip, so that a name that does not exist
// there fails the build.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <span>

namespace rcbc::allowlist {

// The architectures a row applies to, as a set.
enum Arch : unsigned {
  kX86_64 = 1u << 0,
  kAarch64 = 1u << 1,
  kEveryArch = kX86_64 | kAarch64,
};

// Where a compared value comes from: the row itself, or the running process
// when the filter is installed.
enum class Source : std::uint8_t {
  kLiteral,
  kOwnPid,    // the service's own process id
  kEventsFd,  // the events socket's descriptor
};

// ArgTest is a condition on one argument of the call.
struct ArgTest {
  enum Kind : std::uint8_t {
    kNone,      // no condition
    kEquals,    // the argument equals the value
    kNoBitsOf,  // the argument has none of the value's bits set
  };
  Kind kind = kNone;
  unsigned index = 0;
  std::uint64_t value = 0;
  Source source = Source::kLiteral;
};

constexpr ArgTest Equals(unsigned index, std::uint64_t value) {
  return {ArgTest::kEquals, index, value, Source::kLiteral};
}
constexpr ArgTest EqualsOwnPid(unsigned index) {
  return {ArgTest::kEquals, index, 0, Source::kOwnPid};
}
constexpr ArgTest EqualsEventsFd(unsigned index) {
  return {ArgTest::kEquals, index, 0, Source::kEventsFd};
}
constexpr ArgTest NoBitsOf(unsigned index, std::uint64_t bits) {
  return {ArgTest::kNoBitsOf, index, bits, Source::kLiteral};
}

// AllowedCall is one row: the call is allowed when every test holds.
struct AllowedCall {
  const char* name;
  unsigned arches;
  ArgTest first;
  ArgTest second;
  const char* why;
};

inline constexpr AllowedCall kAllowedCalls[] = {
    // The game itself.
    {"read", kEveryArch, Equals(0, 0), {}, "the player's input, standard input only"},
    {"write", kEveryArch, Equals(0, 1), {}, "the game's output, standard output only"},
    {"write", kEveryArch, Equals(0, 2), {}, "a last word to standard error (libc's, libstdc++'s)"},
    {"sendto", kEveryArch, EqualsEventsFd(0), {},
     "the game's moves, on the events socket only (no rule without one)"},
    // Closing a socket gracefully at the end (whether standard output is a
    // socket is known before the filter goes on): shut down its write side,
    // wait a while for the player to close.
    {"shutdown", kEveryArch, Equals(0, 1), Equals(1, SHUT_WR), "the write side of standard output"},
    {"poll", kX86_64, {}, {}, "waiting for the player to close (arm64 has no poll)"},
    {"ppoll", kEveryArch, {}, {}, "waiting for the player to close, where libc uses ppoll"},
    {"clock_gettime", kEveryArch, {}, {}, "the closing deadline, when the vDSO is not used"},
    // Memory: the allocator grows and shrinks the heap and maps large
    // blocks; never executable.
    {"brk", kEveryArch, {}, {}, "the heap"},
    {"mmap", kEveryArch, NoBitsOf(2, PROT_EXEC), {}, "large allocations, never executable"},
    {"munmap", kEveryArch, {}, {}, "freeing large allocations"},
    {"mremap", kEveryArch, {}, {}, "growing large allocations"},
    {"madvise", kEveryArch, {}, {}, "the allocator returning freed memory"},
    // abort() (a failed check, std::terminate): glibc unblocks SIGABRT and
    // sends it to its own thread, so that the process dies by SIGABRT and is
    // seen as the abort it is, not as a filter violation. tgkill reaches
    // this process only, and with SIGABRT only.
    {"rt_sigprocmask", kEveryArch, Equals(0, SIG_UNBLOCK), {}, "abort: unblocking SIGABRT"},
    {"getpid", kEveryArch, {}, {}, "abort: its own process id, for tgkill"},
    {"gettid", kEveryArch, {}, {}, "abort: its own thread id, for tgkill"},
    {"tgkill", kEveryArch, EqualsOwnPid(0), Equals(2, SIGABRT), "abort: SIGABRT to itself only"},
    // The end. (No rt_sigreturn: the service installs no signal handler,
    // and a forged signal frame would set every register at once.)
    {"exit_group", kEveryArch, {}, {}, "ending the process"},
    {"exit", kEveryArch, {}, {}, "ending the process"},
};

// The filter is compiled on the build machine with its headers' values of
// the constants above; they must be the target's too. They are the same on
// every architecture the table knows, which the target build checks here.
static_assert(PROT_EXEC == 4 && SHUT_WR == 1 && SIG_UNBLOCK == 1 && SIGABRT == 6,
              "the allowlist's constants differ on this architecture");

// UsesEventsFd tells whether a row is only for a session with an events
// socket.
constexpr bool UsesEventsFd(const AllowedCall& call) {
  return call.first.source == Source::kEventsFd || call.second.source == Source::kEventsFd;
}

}  // namespace rcbc::allowlist

#endif  // RCBC_CHALLENGE_SYSCALL_ALLOWLIST_H_
