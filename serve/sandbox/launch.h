#ifndef RCBC_SERVE_SANDBOX_LAUNCH_H_
#define RCBC_SERVE_SANDBOX_LAUNCH_H_

// What runs for a session, under which limits, and what the front holds of
// it once it runs: the words every floor of serve/sandbox/ shares, from the
// spawner's inits (spawner/) to the connection's stages. It includes nothing
// of the project.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rcbc::serve::sandbox {

// The descriptor a service finds its events socket on (RCBC_EVENTS_FD).
inline constexpr int kEventsFd = 3;

// SessionRoot is what a confined session's root holds, read-only: the
// executable, at /NAME for its file name NAME, bound once from this path when
// the spawner starts (spawner/session_root.h), and the reward file at
// /run/reward, a copy made again before a session whenever what this path
// leads to has changed, symbolic links followed, so that a swapped link
// reaches the next session (spawner/session_reward.h).
struct SessionRoot {
  std::string exe;
  std::string rewardFile;
};

// Launch is what runs for one session: the command and its whole
// environment, nothing inherited. With |root| set, the command runs confined
// in namespaces of its own (serve/sandbox/spawner/session_init.h), and |argv| and
// |env| name what it sees there.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE
  std::optional<SessionRoot> root;
  // Without |root|: the Landlock ruleset the session's process enters
  // before it executes the command (session_landlock.h), or -1 for none.
  int landlock = -1;
};

// ProcessLimits are the resource limits set in the new process before it
// starts the command.
struct ProcessLimits {
  std::uint64_t cpuSeconds = 600;
  std::uint64_t addressSpaceBytes = std::uint64_t{64} << 20;
  std::uint64_t openFiles = 16;
  // No new processes (RLIMIT_NPROC 0).
  bool forbidProcesses = true;
  // Confined sessions only: the front's delegated cgroup, under which each
  // session gets a group of its own whose memory.max is addressSpaceBytes
  // and whose pids.max is SessionProcesses() (session_cgroups.h); empty:
  // none.
  std::string cgroups;
};

// SessionProcesses is how many processes a confined session may hold at
// once: its init and the service, and more only where the service may fork.
inline std::uint64_t SessionProcesses(const ProcessLimits& limits) {
  return limits.forbidProcesses ? 2 : 64;
}

// ServiceProcess is a started session process and the front's ends of its
// channels, all non-blocking and close-on-exec: |input| feeds its standard
// input, |output| and |errors| carry its standard output and error, |events|
// is the other end of its events socket.
struct ServiceProcess {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int errors = -1;
  int events = -1;
};

}  // namespace rcbc::serve::sandbox

// The connection's stages and the entry name these as the front's own.
namespace rcbc::serve {
using sandbox::kEventsFd;
using sandbox::Launch;
using sandbox::ProcessLimits;
using sandbox::ServiceProcess;
}  // namespace rcbc::serve

#endif  // RCBC_SERVE_SANDBOX_LAUNCH_H_
