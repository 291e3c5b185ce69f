#ifndef RCBC_SERVE_SANDBOX_SPAWNER_SESSION_INIT_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_SESSION_INIT_H_

#include <sched.h>
#include <csignal>
#include <sys/types.h>

#include <string>

#include "serve/sandbox/launch.h"
#include "serve/sandbox/spawner/session_reward.h"

// A confined session is two processes. The front's spawner clones the
// session's init into new namespaces (kSessionNamespaces), as the front's
// child (serve/sandbox/init_spawner.h); the init, which stays in the
// spawner's code and never executes anything, sets the namespaces up, drops
// every privilege, starts the service as its only child (PID 2 of the PID
// namespace) and exits with the service's status once it ends. The kernel
// then ends whatever else is left in the namespace, and the front's wait for
// the init accounts the CPU of every process the init reaped.
//
// Why an init rather than the service as PID 1: PID 1 gets no signal its
// handler table leaves at the default, so a service there would not die of
// SIGPIPE on a hung-up player, nor of its own abort(); as PID 2 it keeps the
// ordinary behaviour every other mode of running it has. And an init of the
// spawner's own code, not a program, costs no execve and no dynamic linking.
namespace rcbc::serve::sandbox {

// No network namespace here: every session shares the one the front entered
// at start (serve/sandbox/session_network.h), which has no interface up.
// The cgroup namespace is made at the clone only where sessions have no
// cgroups of their own: a new one is rooted at the cloner's cgroup, so where
// the clone puts the init in the session's cgroup, the init makes its own
// once it is there (InitArgs::ownCgroup).
inline constexpr int kSessionNamespaces = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWIPC |
                                          CLONE_NEWUTS | CLONE_NEWNS;

// InitArgs is all the init needs, made by the spawner before the clone.
struct InitArgs {
  char* const* argv;  // argv[0] is the executable's path inside, "/NAME"
  char* const* envp;
  const ProcessLimits* limits;
  const char* exe;  // the executable's path outside, for messages
  int in, out, err, events;  // the session's ends of its channels
  int front;      // a pidfd of the front, or -1 where the kernel has none
  int proc;       // the host's /proc (session_root.h), closed once used
  RewardFailure reward;  // why /run/reward is not current, if it is not
  // The clone put the init in the session's own cgroup: the init makes its
  // cgroup namespace there, and adds the remainder of the session's filter
  // to the spawner's, which is keyed and whole only where sessions have no
  // cgroups (front_filters.h).
  bool ownCgroup;
  bool dropGroups;  // the map lets the init drop supplementary groups (MapIds, id_map.h)
};

// The spawner tells an init that its ids are mapped with this signal. The
// spawner keeps it blocked, so the init has it blocked from its clone on,
// and takes it when it comes; an init still waiting after kIdsMappedWait
// (a spawner that died) ends.
inline constexpr int kIdsMappedSignal = SIGUSR1;
inline constexpr int kIdsMappedWait = 10;  // seconds

// RunSessionInit is the init's whole life (the clone's entry point).
int RunSessionInit(void* args);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_SESSION_INIT_H_
