#ifndef RCBC_SERVE_SANDBOX_FILTERS_POLICIES_H_
#define RCBC_SERVE_SANDBOX_FILTERS_POLICIES_H_

// serve/sandbox/filters/: every system-call filter of the front, as one
// policy to review. groups.h is the vocabulary (rows, groups of calls with a
// reason each, decisions, actions) and the groups; this header each
// process's policy; chain.h and session_filter.cpp compile policies to
// programs, a chain of comparisons for the front's own processes, a search
// tree for the session's filter, built at compile time as it is attached
// once per session; arch.h what every program checks first. Other folders
// include front_filters.h (installing the front's processes' filters) and
// session_filter.h (a session's), and groups.h for kLogFileFlags.
//
// This header: each confined process's system-call policy, as decisions
// about the groups of groups.h. Every policy answers ENOSYS, or kills, for
// another architecture's calls and every number above kNewestCall (arch.h),
// so that what a newer kernel adds reaches none of them.

#include <sys/syscall.h>

#include "serve/sandbox/filters/groups.h"

namespace rcbc::serve::sandbox::policies {

// Policies are written in the groups' names and the actions' short ones.
using namespace groups;
constexpr Action kAllow = Action::kAllow;
constexpr Action kRefuse = Action::kRefuse;
constexpr Action kNoSuchCall = Action::kNoSuchCall;
constexpr Action kKill = Action::kKill;
constexpr Action kByRow = Action::kByRow;

// A session's processes, for good, before the service starts
// (session_filter.h): a denylist, not an allowlist. This layer must hold for
// any service the front runs (a sanitizer build, another libc, a future
// version) without knowing what it calls, and the service's own allowlist,
// installed by the service, stays the tight layer on top. What is refused is
// what no game needs and what reaches past the session: memory that no
// limit of the session counts, state shared with other sessions or the
// host, the kernel's less travelled interfaces, and anything that changes
// namespaces, mounts or the machine. Calls that need a capability the
// session never holds are refused as well, so that a flaw in a capability
// check is not the only barrier.
inline constexpr Decision kSessionDecisions[] = {
    {&kKernelIpc, kRefuse},
    {&kAnonymousFiles, kRefuse},
    {&kPageReferences, kRefuse},
    {&kAsyncIo, kRefuse},
    {&kPipeGrowth, kRefuse},
    {&kNewSockets, kRefuse},
    {&kOtherProcesses, kRefuse},
    {&kIoUring, kRefuse},
    {&kKernelInterfaces, kRefuse},
    {&kKeyrings, kRefuse},
    {&kFileWatches, kRefuse},
    {&kFileHandles, kRefuse},
    {&kMemoryPlacement, kRefuse},
    {&kHostWide, kRefuse},
    {&kPersonaChanges, kByRow},
    {&kOtherNamespaces, kRefuse},
    {&kMounts, kRefuse},
    {&kPrivileged, kRefuse},
#if defined(__x86_64__)
    {&kObsolete, kRefuse},
#endif
    // The session's shape is made once, by the spawner's clone and, where
    // it has a cgroup, by its init.
    {&kNewNamespaces, kRefuse},
    {&kUnreadableFlags, kNoSuchCall},
};
inline constexpr Policy kSession{kSessionDecisions, kAllow, kNoSuchCall};

// The same, for a session with no PID namespace of its own
// (--no-namespaces), which may name no process but its own.
inline constexpr Decision kOwnProcessOnly[] = {{&kSignalsAndPrioritiesOfOthers, kByRow}};
inline constexpr auto kSessionWithoutNamespacesDecisions = Join(kOwnProcessOnly, kSessionDecisions);
inline constexpr Policy kSessionWithoutNamespaces{kSessionWithoutNamespacesDecisions, kAllow, kNoSuchCall};

// The spawner, whose children are sessions' inits and then services: its
// filter is inherited by every process of every session, so it is the
// session's policy, less what making a session needs, and leaves the rest to
// the session's own filter (front_filters.h). Where sessions have cgroups of
// their own, the spawner clones each init into its cgroup with clone3, and
// the init makes its cgroup namespace with unshare, once it is in it.
inline constexpr long kSessionSetupCalls[] = {__NR_clone, __NR_clone3, __NR_unshare};
inline constexpr Policy kSpawner{kSessionDecisions, kAllow, kNoSuchCall, kSessionSetupCalls};
// Where they have none, the spawner's clones carry a key (front_filters.h),
// and its filter is the session's whole policy but for those clones.

// A server without namespaces starts sessions itself, and keeps making what
// they are made of once its filter is on: a session's events channel is a
// socket pair, and players' bytes are relayed with splice.
inline constexpr long kServerSessionCalls[] = {__NR_socketpair, __NR_splice};
inline constexpr Policy kSpawningServer{kSessionDecisions, kAllow, kNoSuchCall, kServerSessionCalls};

// The front's own processes, once set up: allowlists, whatever else they
// call killing them, an abort staying the abort it is.
//
// The supervisor, the process started, which only waits, passes signals on
// and opens the log file for the server: the smallest allowlist.
inline constexpr Decision kSupervisorDecisions[] = {
    {&kAllocator, kAllow},
    {&kLocksAndTime, kAllow},
    {&kAbort, kAllow},
    {&kThreadLife, kAllow},
    {&kSupervising, kAllow},
    {&kServersFiles, kAllow},
};
inline constexpr Policy kSupervisor{kSupervisorDecisions, kKill, kKill};

// The server, which faces the network and parses what strangers send: the
// loop's calls, with no execve, no clone, no namespaces, no mounts, no
// ptrace and no opening of files.
inline constexpr Decision kServerDecisions[] = {
    {&kAllocator, kAllow},
    {&kLocksAndTime, kAllow},
    {&kAbort, kAllow},
    {&kThreadLife, kAllow},
    {&kEventLoop, kAllow},
    {&kConnections, kAllow},
    {&kSessionChannels, kAllow},
    {&kSessionsEnds, kAllow},
    {&kServersOwnFigures, kAllow},
};
inline constexpr Policy kServer{kServerDecisions, kKill, kKill};

}  // namespace rcbc::serve::sandbox::policies

#endif  // RCBC_SERVE_SANDBOX_FILTERS_POLICIES_H_
