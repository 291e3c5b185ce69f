/*
 * Applies a session process's resource limits, replaces it with the service, and reports any
 * failure on descriptor 2. Messages go out piece by piece through write, which needs no buffer to
 * assemble them in. Both failure paths end in _exit, so control never returns to the caller.
 */
#include "serve/sandbox/child_steps.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rcbc::serve::sandbox {

void WriteError(const char* text) { (void)!write(2, text, std::strlen(text)); }

void Die(const char* step) {
  // Read before the first write, which could overwrite errno.
  const char* reason = strerrordesc_np(errno);
  WriteError("rcbc-serve: ");
  WriteError(kCannotConfine);
  WriteError(": ");
  WriteError(step);
  WriteError(": ");
  WriteError(reason != nullptr ? reason : "unknown error");
  WriteError("\n");
  _exit(127);
}

void ExecService(char* const* argv, char* const* envp, const ProcessLimits& limits,
                 const char* shownName) {
  const auto limit = [](int resource, std::uint64_t value) {
    // Soft and hard limits are equal, so the service cannot raise its own soft limit later.
    const rlimit r{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    return setrlimit(resource, &r) == 0;
  };
  if (!limit(RLIMIT_CPU, limits.cpuSeconds) || !limit(RLIMIT_AS, limits.addressSpaceBytes) ||
      !limit(RLIMIT_CORE, 0) || !limit(RLIMIT_FSIZE, 0) || !limit(RLIMIT_NOFILE, limits.openFiles) ||
      (limits.forbidProcesses && !limit(RLIMIT_NPROC, 0))) {
    WriteError("rcbc-serve: cannot set the session's resource limits\n");
    _exit(127);
  }
  // Returns only on failure; the limits set above carry over into the new program.
  execve(argv[0], argv, envp);
  const char* reason = strerrordesc_np(errno);
  WriteError("rcbc-serve: cannot execute ");
  WriteError(shownName);
  WriteError(": ");
  WriteError(reason != nullptr ? reason : "unknown error");
  WriteError("\n");
  _exit(127);
}

}  // namespace rcbc::serve::sandbox
