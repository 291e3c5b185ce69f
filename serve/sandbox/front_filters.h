#ifndef RCBC_SERVE_SANDBOX_FRONT_FILTERS_H_
#define RCBC_SERVE_SANDBOX_FRONT_FILTERS_H_

#include <linux/filter.h>

#include <string>
#include <vector>

// The front's own processes, each under a system-call filter of its own
// (tables in front_allowlists.h), installed once the process is set up:
//   - the supervisor, the process started, which only waits, passes signals
//     on and opens the log file for the server: the smallest allowlist;
//   - the server, which faces the network and parses what strangers send:
//     an allowlist of the loop's calls, with no execve, no clone, no
//     namespaces, no mounts, no ptrace and no opening of files;
//   - the spawner, whose children are sessions' inits and then services: a
//     filter inherited by every process of every session, so it refuses
//     what no session may ever do, less what making a session needs, and
//     leaves the rest to the session's own filters;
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
bool InstallSpawnerFilter(std::string& problem);
// The program InstallSpawnerFilter installs, for tests.
std::vector<sock_filter> SpawnerFilterProgram();
// On every thread of a server that starts sessions itself.
bool InstallSpawningServerFilter(std::string& problem);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_FRONT_FILTERS_H_
