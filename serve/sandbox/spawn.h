#ifndef RCBC_SERVE_SANDBOX_SPAWN_H_
#define RCBC_SERVE_SANDBOX_SPAWN_H_

// serve/sandbox/: starting and confining a session's service, and the
// front's own processes, in three rooms:
//   - here, what runs in the front's own processes: starting a session
//     (this header), the spawner's server side (init_spawner.h), the
//     supervisor, the checks before listening (preflight.h), the
//     confinement chosen (confinement.h), the sessions' network, cgroups and
//     Landlock; and launch.h, the words every room shares, which includes
//     nothing;
//   - spawner/, what runs in rcbc-spawner and the inits it clones, under a
//     cloned child's rules (spawner/protocol.h);
//   - filters/, every system-call filter of the front: named groups of
//     calls and each process's policy (filters/policies.h).
// Includes run one way: from here into spawner/ and filters/, from
// spawner/ into filters/, and from every room into launch.h.
//
// Its public face, for the connection's stages: this header, supervisor.h
// (the supervisor's pid) and init_spawner.h (the spawner's); for the entry,
// which sets the front up, also confinement.h, preflight.h,
// session_network.h, session_cgroups.h, session_landlock.h,
// filters/front_filters.h, spawner/front_privileges.h, spawner/id_map.h and
// spawner/child_steps.h (the text of a confinement failure). The rest is
// the folder's own. Nothing here includes another folder of serve/ but
// admission/pow_difficulty.h, for the difficulty file the supervisor opens
// for the server.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serve/sandbox/launch.h"

namespace rcbc::serve::sandbox {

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

// SignalName gives "SIGKILL" for SIGKILL, and so on.
std::string SignalName(int signal);

// CloseAll closes the front's ends of |process| that are still open.
void CloseAll(ServiceProcess& process);

}  // namespace rcbc::serve::sandbox

// The connection's stages and the entry name these as the front's own.
namespace rcbc::serve {
using sandbox::ForgetSession;
using sandbox::SignalName;
using sandbox::SpawnService;
using sandbox::UseSessionIds;
}  // namespace rcbc::serve

#endif  // RCBC_SERVE_SANDBOX_SPAWN_H_
