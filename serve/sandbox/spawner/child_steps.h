#ifndef RCBC_SERVE_SANDBOX_SPAWNER_CHILD_STEPS_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_CHILD_STEPS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "serve/sandbox/launch.h"

// Steps a session's processes take between the front's clone and the
// service's execve. They run where nothing can be reported but on standard
// error (already the session's channel) and nothing may be allocated, so each
// makes system calls only, and a step that fails ends the process with 127.
namespace rcbc::serve::sandbox {

// The text that opens every message of a confinement step that failed, which
// the front's start-up check recognises as "namespaces cannot be made here".
inline constexpr char kCannotConfine[] = "cannot confine the session";

// ExecPointers gives execve's view of |strings|, made before a child
// starts, for it to use.
std::vector<char*> ExecPointers(const std::vector<std::string>& strings);

// WriteError writes |text| to standard error, as far as it goes.
void WriteError(const char* text);

// Die writes "rcbc-serve: cannot confine the session: |step|: <errno's
// text>" to standard error and exits with 127.
[[noreturn]] void Die(const char* step);

// RaiseOomScore makes the calling process, and all it starts, the first the
// kernel's OOM killer ends (oom_score_adj 1000), ahead of the front. Raising
// it needs no privilege; it is done before the ids change, while /proc/self
// is still the caller's to write. |proc| is a descriptor of /proc (a
// session's init has no /proc of its own).
void RaiseOomScore(int proc);

// DropBoundingSet empties the bounding set, so that no execve can ever grant
// a capability again; it needs CAP_SETPCAP, so it comes before the ids change.
void DropBoundingSet();

// BecomeNobody makes the caller uid and gid 65534, dropping supplementary
// groups first if |dropGroups|. Raw system calls: libc's wrappers would have
// every thread of the front change ids too, and in a child that shares or
// copies the front's memory would wait for threads it does not have. A
// change away from uid 0 also empties the permitted and effective
// capabilities.
void BecomeNobody(bool dropGroups);

// BecomeUser is BecomeNobody with |id| for both the uid and the gid.
void BecomeUser(unsigned id, bool dropGroups);

// DieWithParent has the kernel SIGKILL the caller when the thread that
// started it ends, and ends it at once if |parent| has already gone. Set
// after the ids change, which clears it.
void DieWithParent(pid_t parent);

// ExecService sets |limits| and executes |argv| with |envp|; if it cannot, it
// writes why (naming the executable |shownName|) and exits with 127. Besides
// |limits|, no locked memory and no message queues; SIGTERM, SIGINT, SIGHUP
// and SIGQUIT are ignored, so that only the front ends a session (with
// SIGKILL), and a stop that signals every process of the front's control
// group drains the games instead of ending them.
[[noreturn]] void ExecService(char* const* argv, char* const* envp, const ProcessLimits& limits,
                              const char* shownName);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_CHILD_STEPS_H_
