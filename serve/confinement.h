#ifndef RCBC_SERVE_CONFINEMENT_H_
#define RCBC_SERVE_CONFINEMENT_H_

#include <optional>
#include <string>

#include "serve/spawn.h"

namespace rcbc::serve {

// SessionCommand is how each session's process is started and what confines
// it beyond its resource limits and the service's own system-call filter.
struct SessionCommand {
  Launch launch;
  bool forbidProcesses = true;  // RLIMIT_NPROC 0 can be set
  // The launcher reports a command killed by signal N as exit status 128 + N.
  bool signalsAsExitCodes = false;
  std::string confinement;  // as logged: "namespaces" or "no-namespaces"
  // What stops a session from making user namespaces of its own, as logged:
  // "bwrap" (its --disable-userns, on top of the service's filter) or
  // "filter" (the service's system-call filter alone, which allows no
  // clone, unshare or setns).
  std::string nestedUserNamespaces = "filter";
};

// PlainCommand runs |exe| directly, with an environment holding only the
// reward file and the events descriptor.
SessionCommand PlainCommand(const std::string& exe, const std::string& rewardFile);

// NamespacedCommand runs |exe| under bubblewrap (|bwrap|), in namespaces of
// its own: user (no further user namespaces where |disableUserns|), PID, network (no interface but
// a loopback that is down), IPC, UTS and cgroup, with a new session, as
// user and group 65534 with no capabilities, ended with the process that
// started it. Its root is an empty read-only tmpfs holding only the
// executable and, read-only, the reward file; the environment holds only what
// the service reads, and the PWD that bwrap always sets.
SessionCommand NamespacedCommand(const std::string& bwrap, const std::string& exe,
                                 const std::string& rewardFile, bool disableUserns);

// CanDisableUserNamespaces tells whether bwrap's --disable-userns can work
// here: it writes /proc/sys/user/max_user_namespaces inside the session's
// user namespace, and container runtimes mount /proc/sys read-only.
bool CanDisableUserNamespaces();

// FindBwrap gives the path of bwrap on PATH, if there is one.
std::optional<std::string> FindBwrap();

// IsDynamicExecutable tells whether |exe| is an ELF file that needs a program
// interpreter (the dynamic loader and shared libraries), which a namespaced
// root does not hold.
bool IsDynamicExecutable(const std::string& exe);

// kNamespacesUnavailable names both ways out when namespaces cannot be made.
extern const char kNamespacesUnavailable[];

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_CONFINEMENT_H_
