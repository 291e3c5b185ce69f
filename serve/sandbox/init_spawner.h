#ifndef RCBC_SERVE_SANDBOX_INIT_SPAWNER_H_
#define RCBC_SERVE_SANDBOX_INIT_SPAWNER_H_

#include <sys/types.h>

#include <string>

#include "serve/sandbox/launch.h"

// A confining server does not clone its sessions' inits itself: a small
// process it starts at start-up, the spawner, does, with CLONE_PARENT, so
// each init is still the server's child, which reaps it and reads its CPU.
//
// An init is cloned without CLONE_VM (it lives on in the cloner's code), so
// it starts as a copy of its cloner's memory, page tables and all, which it
// tears down at its end. So the spawner is an executable of its own,
// rcbc-spawner beside rcbc-serve (serve/sandbox/spawner/): static, holding
// only the init's code and its own few pages, which is all an init copies,
// where the server's image (its libraries, the loader's state, every page
// it writes while the init lives) would be copied for each.
//
// The server hands the spawner a session's four channel ends over a
// SOCK_SEQPACKET socket and waits for the answer: the init's pid, or why it
// could not be made. The spawner dies with the server; if it ends first,
// no further session can start, so the server drains and exits with 1.
namespace rcbc::serve::sandbox {

// StartInitSpawner starts the spawner (rcbc-spawner beside this program),
// which makes every init for |launch| (its root set) and |limits|. Call it
// once, while the process has a single thread, in the process that reaps
// the sessions. false, with |problem| set, if it cannot (the executable
// missing above all).
bool StartInitSpawner(const Launch& launch, const ProcessLimits& limits, std::string& problem);

// SpawnerPid is the spawner's pid, a child of the caller; -1 if none was
// started.
pid_t SpawnerPid();

// SpawnInit has the spawner clone an init whose channels are |in|, |out|,
// |err| and |events| (which stay open here). It returns the init's pid, a
// child of the caller, or -1 with |problem| set.
pid_t SpawnInit(int in, int out, int err, int events, std::string& problem);

// InitReaped tells the spawner that |init|, which it started, has been
// reaped, where its sessions have cgroups (cgroup_pool.h): the group is
// empty, and the next session may have it.
void InitReaped(pid_t init);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_INIT_SPAWNER_H_
