#ifndef RCBC_SERVE_SANDBOX_FILTERS_FRONT_FILTERS_H_
#define RCBC_SERVE_SANDBOX_FILTERS_FRONT_FILTERS_H_

#include <linux/filter.h>

#include <cstdint>
#include <string>
#include <vector>

// The front's own processes, each under a system-call filter of its own
// (policies in policies.h), installed once the process is set up:
//   - the supervisor, the process started, which only waits, passes signals
//     on and opens the log file for the server: the smallest allowlist;
//   - the server, which faces the network and parses what strangers send:
//     an allowlist of the loop's calls, with no execve, no clone, no
//     namespaces, no mounts, no ptrace and no opening of files;
//   - the spawner, whose children are sessions' inits and then services: a
//     filter inherited by every process of every session, so it refuses
//     what no session may ever do, less what making a session needs, and
//     leaves the rest to the session's own filters (SpawnerFilterKey says
//     how that can be nothing);
//   - the server without namespaces, which starts sessions itself: the same
//     shape, less the socket pairs their channels are made of.
// A call outside an allowlist kills the process with SIGSYS; an abort
// stays the abort it is. Builds with sanitizers leave the filters out, as
// they leave out the service's: their runtimes make calls of their own.
namespace rcbc::serve::sandbox {

#ifdef RCBC_SYSCALL_FILTER
inline constexpr bool kFrontFiltersBuiltIn = true;
#else
inline constexpr bool kFrontFiltersBuiltIn = false;
#endif

// Each returns false, with |problem| set, if the kernel refuses the filter.
bool InstallSupervisorFilter(std::string& problem);
// On every thread of the server.
bool InstallServerFilter(std::string& problem);

// What making a session needs of the spawner's filter. Where sessions have
// cgroups of their own, the spawner clones inits with clone3, whose flags a
// filter cannot read, and an init makes its cgroup namespace with unshare:
// the filter lets both through, and each init attaches the remainder of the
// session's policy (session_filter.h). Where they have none, the spawner
// clones inits with clone and passes |key|, a random number drawn at its
// start, as the argument that clone's flags leave unread (the thread
// pointer on x86-64, the child's tid address on aarch64): the filter lets a
// clone that makes namespaces through with that key alone, and decides all
// the rest as the session's policy does, so it is the session's whole
// filter and no init attaches another. No session's service can learn the key: it lives in
// memory the spawner's clones are not given (spawner/memory.h), the
// buffers its filter is built in are wiped once it is installed, and a
// service starts from a fresh execve.
struct SpawnerFilterKey {
  bool keyed = false;  // sessions have no cgroups of their own
  std::uint64_t key = 0;
};
inline constexpr unsigned kCloneKeyArgument = 4;

bool InstallSpawnerFilter(const SpawnerFilterKey& key, std::string& problem);
// The program InstallSpawnerFilter installs, for tests.
std::vector<sock_filter> SpawnerFilterProgram(const SpawnerFilterKey& key);
// On every thread of a server that starts sessions itself: the session's
// policy less kServerSessionCalls.
bool InstallSpawningServerFilter(std::string& problem);
// SpawningServerFilterOn says whether this process has installed that
// filter: the sessions it starts from then on carry it (the start-up probe's
// session comes before it).
bool SpawningServerFilterOn();
// The program InstallSpawningServerFilter installs, for tests.
std::vector<sock_filter> SpawningServerFilterProgram();

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_FILTERS_FRONT_FILTERS_H_
