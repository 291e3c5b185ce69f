#ifndef RCBC_SERVE_SANDBOX_SESSION_CGROUPS_H_
#define RCBC_SERVE_SANDBOX_SESSION_CGROUPS_H_

#include <optional>
#include <string>
#include <string_view>

// A control group per session, where the front has been given a cgroup v2
// of its own to divide (a systemd unit with Delegate=yes, a container with a
// private, writable cgroup namespace). The front's processes move to a
// child of it, "front"; every session gets a sibling, "session-N", whose
// memory.max, memory.swap.max, pids.max and memory.oom.group bound the whole
// session, kernel memory included, and end it as one when it runs out: an
// OOM in a session never reaches the front. The spawner makes and reuses the
// sessions' groups (cgroup_pool.h).
//
// Where there is no such cgroup (cgroup v1 or a hybrid hierarchy, a pod
// whose cgroup is read-only, a cgroup shared with other processes), the
// rlimits, the filters and the OOM scores hold alone, and the start line
// says why no cgroup is used.
namespace rcbc::serve::sandbox {

// The front's processes' group inside the front's cgroup; the sessions'
// are the spawner's (cgroup_pool.h).
inline constexpr char kFrontCgroup[] = "front";

// OwnCgroupDirectory finds the caller's cgroup v2 folder from the text of
// /proc/self/cgroup and /proc/self/mountinfo: the "0::PATH" line, under the
// cgroup2 mount whose root holds it. std::nullopt, with |problem| saying
// why, where there is none to be found.
std::optional<std::string> OwnCgroupDirectory(std::string_view procCgroup, std::string_view mountinfo,
                                              std::string& problem);

// SessionCgroups is what PrepareSessionCgroups found and made.
struct SessionCgroups {
  std::string parent;  // the front's delegated cgroup, which holds "front" and
                       // the sessions' groups; empty: none is used
  std::string reason;  // "none: " and why none is used, naming the way to get one
};

// PrepareSessionCgroups, in the process started, before it forks anything:
// finds its cgroup, checks that the memory and pids controllers can be
// handed to its children, moves itself into "front" and enables them for
// the sessions' groups. Nothing is changed where it cannot all be done.
SessionCgroups PrepareSessionCgroups();

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SESSION_CGROUPS_H_
