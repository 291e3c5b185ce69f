#ifndef RCBC_CHALLENGE_SYSCALL_FILTER_H_
#define RCBC_CHALLENGE_SYSCALL_FILTER_H_

#include <string>

namespace rcbc {

// Whether this build installs the system-call filter. Builds with sanitizers
// or fuzzers leave it out: their runtimes make calls a session never needs.
#ifdef RCBC_SYSCALL_FILTER
inline constexpr bool kSyscallFilterBuiltIn = true;
#else
inline constexpr bool kSyscallFilterBuiltIn = false;
#endif

// ConfineSession is the last step of start-up, once the key is drawn, the
// reward text loaded and every library table the game uses is set up. From
// then on the process:
//   - can gain no privileges (no_new_privs) and is not dumpable, so it leaves
//     no core file and no other process of the same user can read its memory,
//     the key among it, or attach to it;
//   - may make only the system calls a running session needs (see the table
//     in syscall_allowlist.h); any other call kills it with SIGSYS.
// |eventsFd| is the events socket, or -1 if there is none. It returns false,
// with |problem| set, if the confinement cannot be put in place; the process
// must then not go on.
bool ConfineSession(int eventsFd, std::string& problem);

}  // namespace rcbc

#endif  // RCBC_CHALLENGE_SYSCALL_FILTER_H_
