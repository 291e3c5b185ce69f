#ifndef RCBC_SERVE_SANDBOX_CHILD_STEPS_H_
#define RCBC_SERVE_SANDBOX_CHILD_STEPS_H_

#include "serve/spawn.h"

// Steps a session's processes take between the front's clone and the
// service's execve. They run where nothing can be reported but on standard
// error (already the session's channel) and nothing may be allocated, so each
// makes system calls only, and a step that fails ends the process with 127.
namespace rcbc::serve::sandbox {

// The text that opens every message of a confinement step that failed, which
// the front's start-up check recognises as "namespaces cannot be made here".
inline constexpr char kCannotConfine[] = "cannot confine the session";

// WriteError writes |text| to standard error, as far as it goes.
void WriteError(const char* text);

// Die writes "rcbc-serve: cannot confine the session: |step|: <errno's
// text>" to standard error and exits with 127.
[[noreturn]] void Die(const char* step);

// ExecService sets |limits| and executes |argv| with |envp|; if it cannot, it
// writes why (naming the executable |shownName|) and exits with 127.
[[noreturn]] void ExecService(char* const* argv, char* const* envp, const ProcessLimits& limits,
                              const char* shownName);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_CHILD_STEPS_H_
