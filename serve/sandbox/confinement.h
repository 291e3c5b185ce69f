#ifndef RCBC_SERVE_SANDBOX_CONFINEMENT_H_
#define RCBC_SERVE_SANDBOX_CONFINEMENT_H_

#include <optional>
#include <string>

#include "serve/sandbox/launch.h"

namespace rcbc::serve::sandbox {

// SessionCommand is how each session's process is started and what confines
// it beyond its resource limits and the service's own system-call filter.
struct SessionCommand {
  Launch launch;
  bool forbidProcesses = true;  // RLIMIT_NPROC 0 can be set
  // The session's process reports a command killed by signal N as exit
  // status 128 + N (its init does, under namespaces).
  bool signalsAsExitCodes = false;
  std::string confinement;  // as logged: "namespaces" or "no-namespaces"
  // What stops a session from making user namespaces of its own, as logged:
  // "session-filter", the front's filter that every session gets before its
  // service starts (serve/sandbox/filters/session_filter.h), under the
  // service's own.
  std::string nestedUserNamespaces = "session-filter";
};

// PlainCommand runs |exe| directly, with an environment holding only the
// reward file and the events descriptor.
SessionCommand PlainCommand(const std::string& exe, const std::string& rewardFile);

// NamespacedCommand runs |exe| confined by the front's spawner
// (serve/sandbox/spawner/session_init.h): in new user, PID, IPC, UTS (host
// name "rcbc"), mount and cgroup namespaces, in the network namespace every
// session shares, whose only interface is a loopback that is down
// (session_network.h), as user and group 65534 with no capabilities and no
// way to make user namespaces, ended with the front. Its root is a
// read-only tmpfs holding only the executable, at /NAME, bound once, when
// the spawner starts (spawner/session_root.h), and the reward file at
// /run/reward, copied again before a session whenever what the path leads
// to has changed (spawner/session_reward.h); the environment holds only
// what the service reads.
SessionCommand NamespacedCommand(const std::string& exe, const std::string& rewardFile);

// IsDynamicExecutable tells whether |exe| is an ELF file that needs a program
// interpreter (the dynamic loader and shared libraries), which a namespaced
// root does not hold.
bool IsDynamicExecutable(const std::string& exe);

// kNamespacesUnavailable names both ways out when namespaces cannot be made.
extern const char kNamespacesUnavailable[];

}  // namespace rcbc::serve::sandbox

// The entry names these as the front's own.
namespace rcbc::serve {
using sandbox::IsDynamicExecutable;
using sandbox::kNamespacesUnavailable;
using sandbox::NamespacedCommand;
using sandbox::PlainCommand;
using sandbox::SessionCommand;
}  // namespace rcbc::serve

#endif  // RCBC_SERVE_SANDBOX_CONFINEMENT_H_
