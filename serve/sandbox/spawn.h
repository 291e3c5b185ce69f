#ifndef RCBC_SERVE_SANDBOX_SPAWN_H_
#define RCBC_SERVE_SANDBOX_SPAWN_H_

// serve/sandbox/: starting and confining a session's service, and the
// supervisor the front runs under. Its public face, for the connection's
// stages: this header (starting a session), supervisor.h (the supervisor's
// pid) and init_spawner.h (the spawner's); for the entry, which sets the
// front up, also confinement.h, preflight.h, session_network.h,
// session_cgroups.h and child_steps.h (the text of a confinement failure). The rest is the
// folder's own, and nothing here includes another folder.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rcbc::serve {

// The descriptor a service finds its events socket on (RCBC_EVENTS_FD).
inline constexpr int kEventsFd = 3;

// SessionRoot is what a confined session's root holds: the executable, at
// /NAME for its file name NAME, and the reward file at /run/reward, both
// read-only and bound from these paths as they are when the session starts
// (symbolic links followed then, so that a swapped link reaches the next
// session).
struct SessionRoot {
  std::string exe;
  std::string rewardFile;
};

// Launch is what runs for one session: the command and its whole
// environment, nothing inherited. With |root| set, the command runs confined
// in namespaces of its own (serve/sandbox/session_init.h), and |argv| and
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

// SpawnService starts |launch| in a session of its own (its process group is
// its pid, so the whole group can be ended at once), with pipes for standard
// input, output and error, a SOCK_SEQPACKET socket on kEventsFd, no other
// descriptor, default signal handling, and |limits|. With |launch.root|, the
// process started is the init of the session's namespaces, cloned by the
// spawner (serve/sandbox/init_spawner.h, started with this |launch| and
// |limits|), which runs the
// command as its only child and exits with the command's status (128 + N for
// signal N); ending it ends every process of the session. It returns
// std::nullopt, with |problem| set, if the channels or the process cannot be
// made; a command that cannot be executed, or a confinement step that fails,
// shows as a process that exits with 127 after writing the reason to its
// standard error.
std::optional<ServiceProcess> SpawnService(const Launch& launch, const ProcessLimits& limits,
                                           std::string& problem);

// SessionIds is where a root front without namespaces takes each session's
// uid and gid: one of its own, from |first| on, none shared with another live
// session or the front. |count| 0: every session is 65534.
struct SessionIds {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// UseSessionIds has SpawnService run each session it starts directly as root
// under an id of |ids|, given back at ForgetSession. Call it once, before
// the first session.
void UseSessionIds(SessionIds ids);

// ForgetSession tells the front's spawner that |pid|, a session process
// SpawnService started, has been reaped: its cgroup, if it has one, is
// empty and serves another session. Call it once for each, after the wait.
void ForgetSession(pid_t pid);

// ExecPointers gives execve's view of |strings|, made before a child
// starts: a child may only make system calls, never allocate.
std::vector<char*> ExecPointers(const std::vector<std::string>& strings);

// SignalName gives "SIGKILL" for SIGKILL, and so on.
std::string SignalName(int signal);

// CloseAll closes the front's ends of |process| that are still open.
void CloseAll(ServiceProcess& process);

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_SANDBOX_SPAWN_H_
