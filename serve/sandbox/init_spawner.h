#ifndef RCBC_SERVE_SANDBOX_INIT_SPAWNER_H_
#define RCBC_SERVE_SANDBOX_INIT_SPAWNER_H_

#include <sys/types.h>

#include <string>

#include "serve/sandbox/spawn.h"

// A confining server does not clone its sessions' inits itself: a small
// process forked from it at start, the spawner, does, with CLONE_PARENT, so
// each init is still the server's child, which reaps it and reads its CPU.
//
// Why: an init is cloned without CLONE_VM (it lives on in the cloner's
// code), so it starts as a copy of its cloner's memory. Cloned from the
// server, each one copied the server's page tables, left every page the
// server then wrote to be copied on write, and tore its copy down at its
// end: about half of what confinement cost a game. The spawner is forked
// before the server has threads, a heap of sessions or buffers, and writes
// almost nothing after, so those costs all but vanish.
//
// The server hands the spawner a session's four channel ends over a
// SOCK_SEQPACKET socket and waits for the answer: the init's pid, or why it
// could not be made. The spawner dies with the server; if it ends first,
// no further session can start, so the server drains and exits with 1.
namespace rcbc::serve::sandbox {

// StartInitSpawner forks the spawner, which makes every init for |launch|
// (its root set) and |limits|. Call it once, while the process has a single
// thread, in the process that reaps the sessions. false, with |problem|
// set, if it cannot.
bool StartInitSpawner(const Launch& launch, const ProcessLimits& limits, std::string& problem);

// SpawnerPid is the spawner's pid, a child of the caller; -1 if none was
// started.
pid_t SpawnerPid();

// SpawnInit has the spawner clone an init whose channels are |in|, |out|,
// |err| and |events| (which stay open here). It returns the init's pid, a
// child of the caller, or -1 with |problem| set.
pid_t SpawnInit(int in, int out, int err, int events, std::string& problem);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_INIT_SPAWNER_H_
