#include "serve/sandbox/spawner/child_steps.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace rcbc::serve::sandbox {

void WriteError(const char* text) { (void)!write(2, text, std::strlen(text)); }

void Die(const char* step) {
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

void RaiseOomScore(int proc) {
  constexpr char kFirst[] = "1000";
  const int fd = openat(proc, "self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, kFirst, sizeof kFirst - 1) != sizeof kFirst - 1) Die("raise the OOM score");
  close(fd);
}

void DropBoundingSet() {
  for (unsigned long cap = 0; cap < 64; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;  // past the last capability this kernel knows
    Die("drop the bounding set");
  }
}

void BecomeNobody(bool dropGroups) { BecomeUser(65534, dropGroups); }

void BecomeUser(unsigned id, bool dropGroups) {
  if (dropGroups && syscall(SYS_setgroups, 0, nullptr) != 0) Die("drop supplementary groups");
  if (syscall(SYS_setresgid, id, id, id) != 0) Die("set the session's gid");
  if (syscall(SYS_setresuid, id, id, id) != 0) Die("set the session's uid");
}

void DieWithParent(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) Die("set the parent-death signal");
  if (getppid() != parent) _exit(127);
}

// Signals queued to the service at once, counted with every other process
// of its uid (and, in a user namespace, charged to the uid that owns it: the
// front's): a game queues none, and the host's budget, RLIMIT_SIGPENDING's
// tens of thousands, stays the host's. Standard signals still arrive past
// it, without their details.
constexpr std::uint64_t kPendingSignals = 16;

void ExecService(char* const* argv, char* const* envp, const ProcessLimits& limits,
                 const char* shownName) {
  const auto limit = [](int resource, std::uint64_t value) {
    const rlimit r{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    return setrlimit(resource, &r) == 0;
  };
  if (!limit(RLIMIT_CPU, limits.cpuSeconds) || !limit(RLIMIT_AS, limits.addressSpaceBytes) ||
      !limit(RLIMIT_CORE, 0) || !limit(RLIMIT_FSIZE, 0) || !limit(RLIMIT_NOFILE, limits.openFiles) ||
      !limit(RLIMIT_MEMLOCK, 0) || !limit(RLIMIT_MSGQUEUE, 0) ||
      !limit(RLIMIT_SIGPENDING, kPendingSignals) ||
      (limits.forbidProcesses && !limit(RLIMIT_NPROC, 0))) {
    WriteError("rcbc-serve: cannot set the session's resource limits\n");
    _exit(127);
  }
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) (void)signal(sig, SIG_IGN);
  execve(argv[0], argv, envp);
  const char* reason = strerrordesc_np(errno);
  WriteError("rcbc-serve: cannot execute ");
  WriteError(shownName);
  WriteError(": ");
  WriteError(reason != nullptr ? reason : "unknown error");
  WriteError("\n");
  _exit(127);
}

std::vector<char*> ExecPointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace rcbc::serve::sandbox
